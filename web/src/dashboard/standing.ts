// Pure rules of the dashboard: greeting, badge band, ordinals, initials and title texts.
import { ordinal as dayOrdinal } from '@/sessions/wizardFields'

export const WELCOME = 'Welcome to Tarnwell!'

/** "Good morning" before 12, "Good afternoon" before 18, else "Good evening". */
export function greetingFor(hour: number): string {
  if (hour < 12) return 'Good morning'
  if (hour < 18) return 'Good afternoon'
  return 'Good evening'
}

/** The whole greeting line for the local hour of `now`. */
export function greetingLine(now: Date, givenName: unknown): string {
  const name = typeof givenName === 'string' ? givenName : ''
  return `${greetingFor(now.getHours())}, ${name}!`
}

export type BadgeName = 'Starter' | 'Beginner' | 'Emergent' | 'Proficient' | 'Distinguished' | 'Master'

/** Points read from a number or numeric text; 0 when missing or unreadable. */
export function pointsOf(ffs: unknown): number {
  if (typeof ffs === 'number') return Number.isFinite(ffs) ? ffs : 0
  if (typeof ffs === 'string' && ffs.trim() !== '') {
    const n = Number(ffs)
    return Number.isFinite(n) ? n : 0
  }
  return 0
}

/**
 * The badge of a points total. The bands are whole-number ranges; anything outside them (0,
 * negative, unreadable, or a fraction between two bands) gets Starter.
 */
export function badgeFor(ffs: unknown): BadgeName {
  const n = pointsOf(ffs)
  if (n >= 1 && n <= 12_800) return 'Starter'
  if (n >= 12_801 && n <= 54_400) return 'Beginner'
  if (n >= 54_401 && n <= 129_600) return 'Proficient'
  if (n >= 129_601 && n <= 249_600) return 'Distinguished'
  if (n >= 249_601) return 'Master'
  return 'Starter'
}

/** 1st, 2nd, 3rd, 11th, 21st, 112th. */
export function ordinal(n: number): string {
  return dayOrdinal(n)
}

/** The "Rank" pill: the ordinal of the leaderboard place, or "Unranked" without one. */
export function rankLabel(rank: unknown): string {
  const n = pointsOf(rank)
  if (!Number.isInteger(n) || n <= 0) return 'Unranked'
  return ordinal(n)
}

/** First letter of the first word, and of the last word when there are several, in capitals. */
export function initialsOf(name: unknown): string {
  if (typeof name !== 'string') return ''
  const words = name.trim().split(/\s+/).filter((word) => word !== '')
  if (words.length === 0) return ''
  const first = words[0]!.charAt(0)
  const last = words.length > 1 ? words[words.length - 1]!.charAt(0) : ''
  return (first + last).toUpperCase()
}

/** The title id that a level title maps to: "Deep Work Sprinter" → "title-deep-work-sprinter". */
export function levelTitleId(levelTitle: unknown): string {
  if (typeof levelTitle !== 'string') return ''
  return `title-${levelTitle.toLowerCase().replace(/ /g, '-')}`
}

/** The unit of a title's target, read from its id. */
export function titleUnit(id: unknown): string {
  const text = String(id ?? '')
  const has = (words: string[]) => words.some((word) => text.includes(word))
  if (has(['session', 'rookie', 'dedicated', 'committed', 'relentless', 'power-user', 'sprinter', 'marathoner'])) return 'sessions'
  if (has(['task', 'executioner', 'productivity'])) return 'tasks'
  if (has(['completionist'])) return '%'
  return 'days'
}

/** What a locked title says: its description, else its target and unit ("50 tasks"). */
export function lockedTitleText(title: { id?: unknown; description?: unknown; target?: unknown }): string {
  if (typeof title.description === 'string' && title.description !== '') return title.description
  return `${String(title.target ?? 0)} ${titleUnit(title.id)}`
}
