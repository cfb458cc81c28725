// What the focus session page says.
import PresenceCardPicture from '@/components/session/PresenceCardPicture.vue'

export const PHASE_LABELS = ['Plan Phase', 'Breathing Exercise'] as const

export const NOTIFY_ALMOST = {
  title: 'Session Almost Complete! 🎉',
  body: 'Only 5 minutes left! Time to celebrate your great work!',
} as const
export const NOTIFY_COMPLETE = {
  title: 'Deep Work Complete! 🎉',
  body: 'Time to celebrate your great work!',
} as const

export const TIME_REMAINING = 'Time Remaining'
export const ENTER_CELEBRATE = 'Enter Celebrate Phase'

export const TASK_ADDED = 'Task has been added.'
export const TASK_UPDATED = 'Task has been updated.'
export const TASK_DELETED = 'Task has been deleted.'
export const TASK_DELETE_CONFIRM = 'Delete selected item, are you sure ?'
export const FETCHING = 'Fetching Data Please Wait'

export const FOCUS_TARGET_TITLE = 'Expected Focus Flow Score'
export const FOCUS_TARGET_LINE = 'Your focus target for this session: '
export const START_BREATHING = 'Start Breathing Exercise'
export const SHOW_TUTORIAL = 'Show tutorial'

export const BREATH = {
  ready: 'Get Ready!',
  intro: "Great! Let's do a breathing exercise to get you ready. Relax your shoulders and let's begin.",
  steps: ['Take a deep breath', 'Hold it for 4', 'Now exhale gently'],
  done: 'Breathing exercise completed. Great Job!',
  skip: 'Skip Session',
  skipTitle: 'Skip Breathing Exercise',
  skipBody: 'Skip the breathing exercise and jump into the attack phase.',
} as const

export const JOINED_SUFFIX = ' joined the session.'

export const PLAN_TOUR = [
  { title: 'Target Focus', text: 'Set your Focus Flow Score (1–10). This is your target intensity.' },
  { title: 'Add task', text: 'Click here to add a task and a form will popup' },
  {
    title: 'Task Lists',
    text: 'This area will show all the list tasks from previous session and you may select the tasks you’ll commit to for this session.',
  },
  { title: 'Start session', text: 'When ready, proceed to begin the deep-work session.' },
] as const

export const SPOTLIGHT_TOUR = [
  {
    title: 'Presence Overview',
    target: '#session-overview',
    picture: PresenceCardPicture,
    text: 'Track your focus in real time. Your Presence Score shows how engaged you were, while the timeline highlights moments of presence (green), absence (red), and transitions (yellow/gray). Use it to stay aware and improve each session.',
  },
  {
    title: 'Task and Timer',
    target: '#session-task',
    text: 'Set your focus tasks and keep track of time. The timer keeps you on schedule, while your task list helps you stay clear on what to accomplish.',
  },
  {
    title: 'Participants & Team Tasks',
    target: '#session-tab',
    text: 'Check what your teammates are working on and track overall progress. Stay aligned, collaborate better, and celebrate completed tasks together.',
  },
  {
    title: 'Mini view',
    target: '#session-tab button.bg-red',
    text: 'Tap the red circle at the bottom-right to switch to mini view. You can expand again later.',
  },
] as const

export const LOW_PRESENCE = {
  title: 'Low Presence Detected',
  body: "Your presence score is consistently low. Please ensure you're visible to the camera.",
  toast: "Low presence detected! Make sure you're visible to the camera.",
} as const
