// Marks and layout numbers of the leaderboard: initials, rank changes, podium label and bars,
// ghost rows of the table, the invite prompt and the profile popover's place.
import type { RankingEntry } from '@/stores/rankingStore'

export const REFRESH_TIME = '5:00 AM'
export const refreshHint = (time = REFRESH_TIME) => `Rankings refresh daily at ${time}. Any activity before this time will be counted.`

export function initials(name: unknown): string {
  return String(name ?? '')
    .trim()
    .split(/\s+/)
    .filter(Boolean)
    .slice(0, 2)
    .map((word) => word[0]!.toUpperCase())
    .join('')
}

export const firstWord = (name: unknown): string => String(name ?? '').trim().split(/\s+/)[0] ?? ''

export interface ChangeMark {
  direction: 'up' | 'down' | 'none'
  arrow: string
  text: string
}

export function changeMark(entry: Pick<RankingEntry, 'rank_direction' | 'rank_change'>): ChangeMark {
  const change = Math.abs(Number(entry.rank_change ?? 0)) || 0
  if (entry.rank_direction === 'up') return { direction: 'up', arrow: '▲', text: `+${change}` }
  if (entry.rank_direction === 'down') return { direction: 'down', arrow: '▼', text: `-${change}` }
  return { direction: 'none', arrow: '—', text: '—' }
}

export function podiumLabel(count: number): string {
  if (count <= 1) return 'Top Performer'
  return count === 2 ? 'Top 2 Performers' : 'Top 3 Performers'
}

/** Width in percent of a stacked bar: at least 18, else count against the first's count. */
export function stackedBarWidth(count: number, firstCount: number): number {
  if (!firstCount) return 18
  return Math.max(18, Math.round((count / firstCount) * 100))
}

export const isSelf = (entry: Pick<RankingEntry, 'user_id'> | null | undefined, userId: unknown): boolean =>
  entry !== null && entry !== undefined && userId !== undefined && userId !== null && String(entry.user_id) === String(userId)

export const GHOST_FILL = 5

/** The table's rows: the given rows without the user's own, filled with open slots on page 1. */
export function tableRows(rows: RankingEntry[], currentUserId: unknown, page: number): RankingEntry[] {
  const shown = rows.filter((row) => !isSelf(row, currentUserId))
  if (page !== 1 || shown.length >= GHOST_FILL) return shown
  let rank = shown.length > 0 ? Number(shown[shown.length - 1]!.rank) + 1 : 4
  const filled = [...shown]
  while (filled.length < GHOST_FILL) {
    filled.push({ user_id: `ghost-${rank}`, name: 'Open slot', position: 'Not yet claimed', rank, count: 0, ghost: true })
    rank += 1
  }
  return filled
}

export function tableHeading(rows: RankingEntry[], page: number): string {
  if (rows.length === 0) return page === 1 ? 'Ranks 4–8' : ''
  return `Ranks ${rows[0]!.rank} – ${rows[rows.length - 1]!.rank}`
}

export function invitePrompt(top3Count: number): string {
  if (top3Count === 1) return "You're the only one here! Invite teammates to compete."
  if (top3Count === 2) return 'The competition is heating up! Invite a 3rd teammate.'
  return "Know someone who'd make the top 3?"
}

export function completedText(count: number, type: string): string {
  const unit = type === 'tasks' ? 'task' : 'session'
  return `${count} ${unit}${count === 1 ? '' : 's'} completed`
}

export const POPOVER_BOX = { width: 216, height: 240, margin: 8 }

/** Where the popover goes for a click at `clickX` on an element whose top is `top`. */
export function popoverPosition(clickX: number, top: number, viewport: { width: number; height: number }) {
  const { width, height, margin } = POPOVER_BOX
  let left = clickX - width - margin
  if (left < margin) left = clickX + margin
  if (left + width + margin > viewport.width) left = viewport.width - width - margin
  let y = top
  if (y + height + margin > viewport.height) y = viewport.height - height - margin
  y = Math.max(margin, y)
  return { left, top: y }
}

const BADGE_NAMES = ['Getting Started', 'Attendance', 'Tasks', 'Focus', 'Streak', 'Advanced']
export const badgeFallbackName = (index: number): string => BADGE_NAMES[index] ?? 'Badge'
