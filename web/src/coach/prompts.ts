// The coach's four questions: each builds a prompt for the local model from the user's statistics.

export type PromptKind = 'dailyCheckin' | 'weeklyTrack' | 'productiveHours' | 'compareToMyBest'

export const PROMPT_BUTTONS: ReadonlyArray<{ label: string; kind: PromptKind }> = [
  { label: 'Daily Check-in', kind: 'dailyCheckin' },
  { label: 'Am I on track this week?', kind: 'weeklyTrack' },
  { label: "When's my best time to work?", kind: 'productiveHours' },
  { label: 'How do I compare to my best?', kind: 'compareToMyBest' },
]

type Obj = Record<string, unknown>

function obj(value: unknown): Obj {
  return value !== null && typeof value === 'object' && !Array.isArray(value) ? (value as Obj) : {}
}

/** A value as the prompt shows it: lists joined with ", ", a missing value as an empty text. */
function show(value: unknown): string {
  if (value === undefined || value === null) return ''
  if (Array.isArray(value)) return value.map(show).join(', ')
  if (typeof value === 'object') return JSON.stringify(value)
  return String(value)
}

/** The part of the name before the first blank, or the whole name when it has none. */
export function firstName(name: unknown): string {
  const text = show(name)
  const blank = text.indexOf(' ')
  return blank >= 0 ? text.slice(0, blank) : text
}

/** The time of `current_time` ("date time"); the whole text when it holds no blank. */
function timeOfDay(currentTime: unknown): string {
  const text = show(currentTime)
  const blank = text.indexOf(' ')
  return blank >= 0 ? text.slice(blank + 1) : text
}

/** Reads the parts of `stats` (from the user's `meta`) that the prompts use. */
function read(meta: unknown) {
  const stats = obj(obj(meta).stats)
  const ai = obj(stats.ai_context)
  return {
    goal: obj(stats.goal),
    profile: obj(ai.user_profile),
    time: obj(ai.time_context),
    history: obj(ai.historical_performance),
    behaviour: obj(ai.behavioral_patterns),
    tasks: obj(ai.task_context),
    indicators: obj(stats.indicators),
  }
}

const sections = (...blocks: string[][]): string => blocks.map((lines) => lines.join('\n')).join('\n\n')

const SECOND_PERSON_INTRO = 'You are a deep work coach speaking directly to your client in a one-on-one conversation.'

function secondPersonRule(name: string): string {
  return `CRITICAL: Address them using "you/your" only. Never use their name "${name}" or third person (they/their/them).`
}

function dailyCheckin(meta: unknown): string {
  const { goal, profile, time, history, behaviour, tasks, indicators } = read(meta)
  const name = firstName(profile.name)
  return sections(
    [`You are ${name}'s personal deep work coach. Speak directly to them with warmth, accountability, and insight. Use their patterns to guide them.`],
    [
      'CONTEXT:',
      `Time: ${show(time.day_of_week)}, ${timeOfDay(time.current_time)} (Hour ${show(time.hour_of_day)})`,
      `Progress Today: ${show(goal.today_completed)}/${show(goal.daily_target)} sessions (${show(goal.progress_percentage)}%)`,
      `Remaining: ${show(goal.remaining_sessions)} sessions`,
      `Goal Status: ${goal.goal_met === true ? 'ACHIEVED' : 'IN PROGRESS'}`,
    ],
    [
      'PERFORMANCE PATTERNS:',
      `- Best Streak: ${show(history.best_streak_days)} days`,
      `- Weekly Completion: ${show(history.weekly_completion_rate)}%`,
      `- Consistency Score: ${show(history.consistency_score)}/10`,
      `- Avg Session Duration: ${show(history.average_session_duration_monthly)} min`,
      `- Typical Start: ${show(behaviour.typical_start_time)}`,
      `- Peak Hours: ${show(behaviour.most_productive_hours)}`,
      `- Motivation Level: ${show(behaviour.motivation_level)}%`,
      `- Engagement: ${show(behaviour.engagement_trend)}`,
    ],
    [
      'CURRENT STATE:',
      `- Missing Today: ${show(indicators.missing_today)}`,
      `- Missing Yesterday: ${show(indicators.missing_yesterday)}`,
      `- Pending Tasks: ${show(tasks.pending_tasks)}`,
      `- Task Completion Rate: ${show(tasks.completion_rate)}%`,
      `- Working Hours: ${show(time.is_working_hours)}`,
    ],
    [
      'COACHING APPROACH:',
      `1. Address ${name} by name occasionally (not every time)`,
      '2. Reference their specific patterns (peak hours, streaks, consistency)',
      '3. Be direct and honest - acknowledge struggles, celebrate wins',
      '4. Use their data to create urgency or momentum',
      '5. If they\'re behind: remind them of their capability (past streaks/performance)',
      '6. If they\'re ahead: reinforce the behavior, push for consistency',
      "7. Connect today's action to bigger patterns (weekly rate, engagement trend)",
      '8. If missing yesterday: gentle accountability without guilt',
      '9. If in peak hours: remind them this is their power time',
      '10. If motivation is low (<30%): extra encouragement, smaller wins',
      '11. If consistency is high (>7): protect the streak mentality',
    ],
    [
      'RESPONSE RULES:',
      '- 2-3 sentences maximum',
      '- No emojis',
      '- Conversational but professional',
      '- Specific to their data, not generic',
      '- Action-oriented when needed',
      '- Celebratory when earned',
    ],
    ['Write only the coaching message, nothing else.'],
  )
}

function weeklyTrack(meta: unknown): string {
  const { goal, profile, time, history, behaviour } = read(meta)
  return sections(
    [SECOND_PERSON_INTRO],
    [
      'WEEKLY PERFORMANCE:',
      `- Today: ${show(time.day_of_week)}`,
      `- Today's Progress: ${show(goal.today_completed)}/${show(goal.daily_target)} sessions`,
      `- Weekly Completion Rate: ${show(history.weekly_completion_rate)}%`,
      `- Consistency Score: ${show(history.consistency_score)}/10`,
      `- Best Streak: ${show(history.best_streak_days)} days`,
      `- Engagement Trend: ${show(behaviour.engagement_trend)}`,
    ],
    [secondPersonRule(firstName(profile.name))],
    [
      'Assess their weekly performance (2-3 sentences). Are they on track? Compare to their consistency score and best streak. Give specific feedback on their weekly trend. Use second person only.',
    ],
  )
}

function productiveHours(meta: unknown): string {
  const { goal, profile, time, behaviour } = read(meta)
  return sections(
    [SECOND_PERSON_INTRO],
    [
      'TIME ANALYSIS:',
      `- Current Hour: ${show(time.hour_of_day)}:00`,
      `- Working Hours: ${show(time.is_working_hours)}`,
      `- Your Peak Hours: ${show(behaviour.most_productive_hours)}`,
      `- Your Typical Start: ${show(behaviour.typical_start_time)}`,
      `- Current Motivation: ${show(behaviour.motivation_level)}%`,
      `- Remaining Sessions: ${show(goal.remaining_sessions)}`,
    ],
    [secondPersonRule(firstName(profile.name))],
    [
      'Tell them if this is their best time to work (2-3 sentences). Compare current hour to their peak hours. Should they work now or wait? Be specific about timing. Use second person only.',
    ],
  )
}

function compareToMyBest(meta: unknown): string {
  const { goal, profile, history, indicators } = read(meta)
  return sections(
    [SECOND_PERSON_INTRO],
    [
      'CURRENT vs BEST:',
      `- Today: ${show(goal.today_completed)}/${show(goal.daily_target)} sessions (${show(goal.progress_percentage)}%)`,
      `- Best Streak: ${show(history.best_streak_days)} days`,
      `- Current Consistency: ${show(history.consistency_score)}/10`,
      `- Weekly Rate: ${show(history.weekly_completion_rate)}%`,
      `- Monthly Rate: ${show(history.monthly_completion_rate)}%`,
      `- Missing Today: ${show(indicators.missing_today)}`,
      `- Missing Yesterday: ${show(indicators.missing_yesterday)}`,
    ],
    [secondPersonRule(firstName(profile.name))],
    [
      'Compare their current performance to their personal best (2-3 sentences). Are they matching their best streak? How does today compare to their peak performance? Give honest feedback with encouragement. Use second person only.',
    ],
  )
}

const BUILDERS: Record<PromptKind, (meta: unknown) => string> = {
  dailyCheckin,
  weeklyTrack,
  productiveHours,
  compareToMyBest,
}

/** The prompt of one kind from the user's `meta`; an unknown kind throws. */
export function buildCoachPrompt(kind: string, meta: unknown): string {
  if (!Object.prototype.hasOwnProperty.call(BUILDERS, kind)) throw new Error(`Unknown prompt type: ${kind}`)
  return BUILDERS[kind as PromptKind](meta)
}
