// How a participant is shown in the participants tab.

export type Reaction = 'heart' | 'like' | 'fire'
export const REACTIONS: { name: Reaction; icon: string }[] = [
  { name: 'heart', icon: '❤️' },
  { name: 'like', icon: '👍' },
  { name: 'fire', icon: '🔥' },
]

/** One word: its first letter; more: the first letters of the first and the last word. */
export function initialsOf(name: unknown): string {
  const words = String(name ?? '').trim().split(/\s+/).filter(Boolean)
  if (words.length === 0) return ''
  const first = words[0]![0]!
  return (words.length === 1 ? first : first + words[words.length - 1]![0]!).toUpperCase()
}

/** 'celebrate' while reactions are offered, else the status line. */
export function participantStatus(participant: Record<string, unknown>): string {
  if (participant.phase === 'celebrate' && participant.is_finished === false) return 'celebrate'
  if (participant.is_finished) return 'Completed Session'
  const phase = String(participant.phase ?? '')
  return `In ${phase.charAt(0).toUpperCase()}${phase.slice(1)} Phase`
}

export function scoreColor(score: unknown): string {
  const value = Number(score ?? 0)
  if (value >= 65) return '#2f6bff'
  if (value >= 25) return '#f6c000'
  return '#f05050'
}
