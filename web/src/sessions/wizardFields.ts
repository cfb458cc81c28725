// Rules of the wizard's form controls: the time picker's fields and the recurrence texts.
import { dayjs } from './dates'
import type { SessionForm } from './formModel'

export const HOUR_ERROR = 'Hour must between 1 and 12.'
export const MINUTE_ERROR = 'Minutes must between 00 and 59.'
export const REQUIRED = 'This field is required.'

export interface TimeFields {
  hour: string
  minute: string
  meridiem: 'AM' | 'PM'
}

const TIME_VALUE = /^(\d{1,2}):(\d{2})\s*(am|pm)$/i

/** The picker's fields for a value like "7:05 PM"; undefined when the value has another form. */
export function timeFields(value: string | null | undefined): TimeFields | undefined {
  const match = typeof value === 'string' ? TIME_VALUE.exec(value.trim()) : null
  if (!match) return undefined
  return { hour: String(Number(match[1])), minute: match[2]!, meridiem: match[3]!.toUpperCase() as 'AM' | 'PM' }
}

function wholeIn(text: string, min: number, max: number): boolean {
  const value = text.trim()
  if (!/^\d+$/.test(value)) return false
  const number = Number(value)
  return number >= min && number <= max
}

/** The message for invalid fields, or undefined when they can be applied. */
export function timeFieldsError(fields: TimeFields): string | undefined {
  if (!wholeIn(String(fields.hour), 1, 12)) return HOUR_ERROR
  if (!wholeIn(String(fields.minute), 0, 59)) return MINUTE_ERROR
  return undefined
}

/** The value that "Apply" writes: "7:05 PM". */
export function formatTimeFields(fields: TimeFields): string {
  return `${Number(fields.hour)}:${String(Number(fields.minute)).padStart(2, '0')} ${fields.meridiem}`
}

/** 1st, 2nd, 3rd, 4th … 11th, 12th, 13th … 21st. */
export function ordinal(day: number): string {
  const lastTwo = day % 100
  if (lastTwo >= 11 && lastTwo <= 13) return `${day}th`
  switch (day % 10) {
    case 1:
      return `${day}st`
    case 2:
      return `${day}nd`
    case 3:
      return `${day}rd`
    default:
      return `${day}th`
  }
}

/** The weekly toggles in week order: label, stored value and short name. */
export const WEEK_DAYS = [
  { label: 'S', value: 'SU', short: 'Sun' },
  { label: 'M', value: 'M', short: 'Mon' },
  { label: 'T', value: 'T', short: 'Tue' },
  { label: 'W', value: 'W', short: 'Wed' },
  { label: 'T', value: 'TH', short: 'Thur' },
  { label: 'F', value: 'F', short: 'Fri' },
  { label: 'S', value: 'SA', short: 'Sat' },
] as const

/** A press on a weekly toggle: the day joins the end of the list, or leaves it. */
export function toggleDay(days: readonly string[], value: string): string[] {
  return days.includes(value) ? days.filter((day) => day !== value) : [...days, value]
}

/** The chosen days' short names in week order, or "not set". */
export function weekDaysText(days: readonly string[]): string {
  const chosen = WEEK_DAYS.filter((day) => days.includes(day.value)).map((day) => day.short)
  return chosen.length === 0 ? 'not set' : chosen.join(', ')
}

/** The summary under a daily or weekly rule with an end, else undefined. */
export function recurrenceSummary(form: Pick<SessionForm, 'occurrence' | 'time' | 'recurring_ends' | 'recurring_days'>): string | undefined {
  if (!form.recurring_ends) return undefined
  if (form.occurrence === 'daily') return `Every ${form.time} until ${form.recurring_ends}`
  if (form.occurrence === 'weekly') return `Every ${weekDaysText(form.recurring_days)} at ${form.time} until ${form.recurring_ends}`
  return undefined
}

/** Day of the month of a "YYYY-MM-DD" start, or undefined. */
export function dayOfMonth(start: string | null | undefined): number | undefined {
  if (!start) return undefined
  const day = dayjs(start, 'YYYY-MM-DD', true)
  return day.isValid() ? day.date() : undefined
}

/** The monthly fallback choices show only for days a month may lack. */
export function needsFallback(start: string | null | undefined): boolean {
  return (dayOfMonth(start) ?? 0) > 28
}
