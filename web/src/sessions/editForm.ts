// Filling the session form from a stored session for editing, and the detail panels' texts.
import { dayjs } from './dates'
import type { SessionForm } from './formModel'
import type { SessionRecord } from './types'
import { dayOfMonth, ordinal, WEEK_DAYS } from './wizardFields'
import { zoneOffset } from './zone'

const LEADING_DAY = /^(\d{4}-\d{2}-\d{2})/

/** The calendar day of a session's `schedule` as "YYYY-MM-DD", or "" when unreadable. */
export function scheduleDay(schedule: unknown): string {
  if (typeof schedule !== 'string' || schedule.trim() === '') return ''
  const match = LEADING_DAY.exec(schedule.trim())
  if (match) return match[1]!
  const day = dayjs(schedule)
  return day.isValid() ? day.format('YYYY-MM-DD') : ''
}

/**
 * The schedule as the date field writes it: the day, a blank and the user's UTC offset on that
 * day. Without a time zone only the day is given.
 */
export function editSchedule(schedule: unknown, timeZone: unknown): string {
  const day = scheduleDay(schedule)
  if (day === '' || typeof timeZone !== 'string' || timeZone.trim() === '') return day
  const noon = dayjs(`${day} 12:00`, 'YYYY-MM-DD HH:mm', true).toDate()
  return `${day} ${zoneOffset(timeZone, noon)}`
}

export const NO_REPEAT = 'Does not repeat'
const OCCURRENCES: Record<string, string> = { daily: 'Daily', weekly: 'Weekly', monthly: 'Monthly' }
const WEEKDAY_NAMES = ['Sunday', 'Monday', 'Tuesday', 'Wednesday', 'Thursday', 'Friday', 'Saturday']

/**
 * The detail view's "Recurrence": how the session repeats, named as the recurrence form names it
 * ("Weekly, Mon, Fri", "Monthly, 18th of every month", "Monthly, 2nd Tuesday every month"), or
 * that it does not.
 */
export function recurrenceText(session: Pick<SessionRecord, 'is_recurring' | 'recurrence'>): string {
  if (!flag(session.is_recurring)) return NO_REPEAT
  const rule = (session.recurrence && typeof session.recurrence === 'object' ? session.recurrence : {}) as Record<string, any>
  const frequency = String(rule.frequently ?? 'daily')
  const occurrence = OCCURRENCES[frequency] ?? frequency
  let detail: string | undefined
  if (rule.frequently === 'weekly' && Array.isArray(rule.recurring_days)) {
    const days = WEEK_DAYS.filter((day) => (rule.recurring_days as unknown[]).includes(day.value)).map((day) => day.short)
    if (days.length > 0) detail = days.join(', ')
  } else if (rule.frequently === 'monthly') {
    const weekday = WEEKDAY_NAMES[Number(rule.recurring_month_week_day)]
    const position = Number(rule.recurring_month_week_pos)
    if (rule.recurring_month_option === 'per_weekday') {
      if (weekday && position >= 1 && position <= 5) detail = `${ordinal(position)} ${weekday} every month`
    } else {
      const day = dayOfMonth(typeof rule.start === 'string' ? rule.start : undefined)
      if (day !== undefined) detail = `${ordinal(day)} of every month`
    }
  }
  return detail === undefined ? occurrence : `${occurrence}, ${detail}`
}

/** A backend yes/no field: true, 1 or "1". */
function flag(value: unknown): boolean {
  return value === true || value === 1 || value === '1'
}

/** The form fields of a stored session; the rest of `base` stays as it is. */
export function editFormFrom(session: SessionRecord, timeZone: unknown, base: SessionForm): SessionForm {
  const recurring: 0 | 1 = flag(session.is_recurring) ? 1 : 0
  const form: SessionForm = {
    ...base,
    id: session.id,
    name: String(session.name ?? ''),
    duration: Number(session.duration ?? base.duration),
    schedule: editSchedule(session.schedule, timeZone),
    time: String(session.time_start ?? ''),
    is_public: flag(session.is_public) ? 1 : 0,
    type: session.type === 'standard' ? 'standard' : 'drop-in',
    is_recurring: recurring,
  }
  const recurrence = session.recurrence
  if (recurring === 1 && recurrence && typeof recurrence === 'object') {
    const r = recurrence as Record<string, any>
    if (r.frequently !== undefined) form.occurrence = r.frequently
    if (r.start !== undefined) form.recurring_start = r.start
    if (r.end !== undefined) form.recurring_ends = r.end
    if (Array.isArray(r.recurring_days)) form.recurring_days = [...r.recurring_days]
    if (r.recurring_month_week_pos !== undefined) form.recurring_month_week_pos = r.recurring_month_week_pos
    if (r.recurring_month_week_day !== undefined) form.recurring_month_week_day = r.recurring_month_week_day
    if (r.recurring_month_option !== undefined) form.recurring_month_option = r.recurring_month_option
    if (r.fallback_option !== undefined) form.fallback_option = r.fallback_option
  }
  return form
}

function formatted(value: unknown, format: string): string {
  if (typeof value !== 'string' && typeof value !== 'number') return ''
  const day = dayjs(value)
  return day.isValid() ? day.format(format) : String(value)
}

/** "Created on" of a session: "December 16, 2026 - 07:05 PM". */
export const createdOnText = (createdAt: unknown) => formatted(createdAt, 'MMMM DD, YYYY - hh:mm A')
/** "Date & Time" of a session: "Dec 16, 07:05 PM". */
export const dateTimeText = (schedule: unknown) => formatted(schedule, 'MMM DD, hh:mm A')
