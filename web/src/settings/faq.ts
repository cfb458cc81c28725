// The questions and answers of the FAQ dialog, and its search.

export interface FaqEntry {
  question: string
  answer: string
}

export const FAQ_ENTRIES: readonly FaqEntry[] = [
  {
    question: 'What is Tarnwell?',
    answer:
      'Tarnwell is a focus and productivity app for structured deep work sessions. It tracks your presence while you work and lets you focus together with your team.',
  },
  {
    question: 'How do I start a session?',
    answer:
      'From the main screen you can open the lobby to join or book a session, use Quick Start to begin one instantly with your saved settings, or create a new session of your own.',
  },
  {
    question: 'What is the difference between Drop-in and Standard sessions?',
    answer:
      'In a Drop-in session your own timing starts when you join. A Standard session has a fixed start and end that every participant shares.',
  },
  {
    question: 'What is the Presence Score?',
    answer:
      'The Presence Score shows how focused you were during a session. It comes from camera presence detection and ranges from 0 to 100%.',
  },
  {
    question: 'How does the Website Blocker work?',
    answer:
      'During a session a local proxy auto-configuration keeps distracting websites away. Choose presets or add your own addresses in Settings > Web Blocker.',
  },
  {
    question: 'How do I contact support?',
    answer: 'Use the headset button in the title bar, or open Settings > Support.',
  },
  {
    question: 'The app feels stuck or unresponsive — what should I do?',
    answer: "Reload the page from the window's context menu. If that does not help, quit and restart the app.",
  },
  {
    question: 'My session timer is not counting down — what should I do?',
    answer: 'Reload the page. The countdown starts again in step with the session.',
  },
  {
    question: 'Why is my camera not being detected?',
    answer:
      'Make sure Tarnwell has permission to use the camera, and that no other app is using the camera at the same time.',
  },
  {
    question: 'Why do I get a "Failed to start session" error when my system time is wrong?',
    answer:
      "If your computer's clock is more than 1 minute behind the server, the session's schedule lies in the past and the server refuses it. Sync your clock automatically in your system settings and try again.",
  },
  {
    question:
      'My session failed to start and I saw a message about my system clock being ahead or behind — what does this mean?',
    answer:
      'Tarnwell compares your computer time with the server. A difference of more than 30 seconds is reported to you; a difference of more than 1 minute makes creating a session fail. Sync your system time to fix it.',
  },
]

/** The entries whose question or answer holds the trimmed search text, ignoring case. */
export function searchFaq(text: string, entries: readonly FaqEntry[] = FAQ_ENTRIES): FaqEntry[] {
  const needle = text.trim().toLowerCase()
  if (needle === '') return [...entries]
  return entries.filter((entry) => entry.question.toLowerCase().includes(needle) || entry.answer.toLowerCase().includes(needle))
}
