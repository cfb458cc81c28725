// The lobby calendar: which days it shows, what it fetches, where each session goes and where
// the grid scrolls.
import { dayjs, DAY_FORMAT, type Dayjs } from '@/sessions/dates'
import { isPublic, type SessionRecord } from '@/sessions/types'

export const ROW_HEIGHT = 70
export const HOURS = 24
export const DAY_CHOICES = [3, 5] as const
export type DayCount = (typeof DAY_CHOICES)[number]
/** A cell shows this many entries in full; with more it shows the first and "+N more". */
export const CELL_FULL = 2

/** First shown day: `offset` days after today (local midnight). */
export function firstShownDay(now: number, offset: number): Dayjs {
  return dayjs(now).startOf('day').add(offset, 'day')
}

/** The list filters for the shown days: from the first day to the day after the last one. */
export function fetchWindow(now: number, offset: number, days: number): { day_start: string; day_ends: string } {
  const first = firstShownDay(now, offset)
  return { day_start: first.format(DAY_FORMAT), day_ends: first.add(days, 'day').format(DAY_FORMAT) }
}

/** "December 16 - December 18". */
export function rangeLabel(now: number, offset: number, days: number): string {
  const first = firstShownDay(now, offset)
  return `${first.format('MMMM D')} - ${first.add(days - 1, 'day').format('MMMM D')}`
}

/** Whole calendar days from `first` to the day of `time` (local dates, summer time safe). */
function dayIndex(first: Dayjs, time: Dayjs): number {
  return Math.round(time.startOf('day').diff(first, 'day', true))
}

/** Sessions by cell: `cells[day][hour]`, in list order; sessions outside the shown days are dropped. */
export function bucketSessions(sessions: readonly SessionRecord[], now: number, offset: number, days: number): SessionRecord[][][] {
  const first = firstShownDay(now, offset)
  const cells: SessionRecord[][][] = Array.from({ length: days }, () => Array.from({ length: HOURS }, () => []))
  for (const session of sessions) {
    const start = dayjs(session.schedule)
    if (!start.isValid()) continue
    const day = dayIndex(first, start)
    if (day < 0 || day >= days) continue
    cells[day]![start.hour()]!.push(session)
  }
  return cells
}

export interface CellView {
  shown: SessionRecord[]
  /** Count of sessions behind "+N more"; 0 when all are shown. */
  more: number
}

export function cellView(entries: readonly SessionRecord[]): CellView {
  if (entries.length <= CELL_FULL) return { shown: [...entries], more: 0 }
  return { shown: entries.slice(0, 1), more: entries.length - 1 }
}

export type EntryTone = 'completed' | 'ongoing' | 'ended' | 'public' | 'private'

/** Colour class of a calendar entry. */
export function entryTone(session: SessionRecord): EntryTone {
  if (session.is_user_completed) return 'completed'
  if (session.status === 'ongoing') return 'ongoing'
  if (session.status === 'ended') return 'ended'
  return isPublic(session) ? 'public' : 'private'
}

/** True when today is one of the shown days. */
export function showsToday(offset: number, days: number): boolean {
  return offset <= 0 && offset + days > 0
}

/** Scroll position that puts the previous hour's row at the top. */
export function scrollTopForHour(hour: number): number {
  return Math.max(0, hour * ROW_HEIGHT - ROW_HEIGHT)
}

/** Sessions that start in the same clock hour (same day and hour) as `slot`. */
export function sessionsInHour(sessions: readonly SessionRecord[], slot: Dayjs): SessionRecord[] {
  return sessions.filter((session) => {
    const start = dayjs(session.schedule)
    return start.isValid() && start.isSame(slot, 'hour')
  })
}
