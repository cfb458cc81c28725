// What the celebration page says and plays, chosen by task completion and presence.

export interface CelebrationMessage {
  sound: string
  text: string
}

export const NO_TASK_MESSAGE: CelebrationMessage = {
  sound: 'celebrate_0_0.wav',
  text: 'You showed up today, and that matters. Some days are just about keeping the habit alive, even if nothing gets checked off. That consistency of showing up is the foundation — the wins will follow',
}

type Row = '0_40' | '40_70' | '70_100'
type Column = '1_3' | '2_3' | '3_3'

const TEXTS: Record<Row, Record<Column, string>> = {
  '0_40': {
    '1_3': 'Today is feedback, not a setback. You showed up and got started — that’s already progress. Every small step forward counts toward building consistency.',
    '2_3': 'You made meaningful progress even with low focus today — that shows dedication. Choosing to keep going, even when it’s tough, is exactly what builds resilience and consistency over time.',
    '3_3': 'All tasks done — even with low focus, you kept going. Turning a challenging session into full completion shows that you can stay steady and make progress no matter the circumstances.',
  },
  '40_70': {
    '1_3': 'You put in the work and kept the habit alive today, even if focus wasn’t perfect. That choice matters — because momentum is built one session at a time, and you’re showing that you’re in it for the long game.',
    '2_3': 'This was a strong effort! You pushed through and got most of your tasks done, which shows that your consistency is taking root. Every session like this compounds into steady progress and better focus moving forward.',
    '3_3': 'Great job clearing all your tasks! This is the kind of day that reminds you what you’re capable of. Moments like this build confidence, strengthen your momentum, and show just how far your consistency can take you.',
  },
  '70_100': {
    '1_3': 'Your focus was strong today, and that’s a win in itself. Even with just a few tasks done, this kind of presence sets the stage up tomorrow’s success.',
    '2_3': 'Fantastic work today — your presence and focus were strong, and it shows in how much progress you made. You’re steadily turning effort into results, and that consistency is building powerful momentum.',
    '3_3': 'Outstanding session! You showed up with full focus and energy and completed everything you set out to do. This is the kind of consistent, focused effort that leads to big breakthroughs over time — keep this up and the results will speak for themselves.',
  },
}

/** The sound and text for a summary. */
export function celebrationMessage(taskCompleted: number, taskCommitted: number, presenceScore: number): CelebrationMessage {
  if (!(taskCompleted > 0)) return NO_TASK_MESSAGE
  // With nothing committed the ratio is infinite: all done.
  const ratio = taskCommitted > 0 ? taskCompleted / taskCommitted : Infinity
  const column: Column = ratio <= 0.33 ? '1_3' : ratio <= 0.66 ? '2_3' : '3_3'
  const row: Row = presenceScore <= 40 ? '0_40' : presenceScore <= 70 ? '40_70' : '70_100'
  return { sound: `celebrate_${row}_${column}.wav`, text: TEXTS[row][column] }
}

/** The first `words` words, followed by "…" when the text is longer. */
export function truncateWords(text: string, words: number): string {
  const all = text.split(/\s+/).filter((w) => w !== '')
  return all.length > words ? `${all.slice(0, words).join(' ')}…` : all.join(' ')
}

export const REACTION_EMOJI: Record<string, string> = { heart: '❤️', like: '👍', fire: '🔥' }
export const reactionText = (name: string): string => REACTION_EMOJI[name] ?? name

/** A whole number from 5 to 74: the notice's horizontal position in per cent. */
export const reactionX = (random: () => number = Math.random): number => Math.floor(random() * 70) + 5

export interface ReactionNotice {
  id: number
  reaction: string
  avatar: string
  initial: string
  x: number
  visible: boolean
}

export const COMPLETE_FAILED = 'Could not complete the session. Please try again.'
