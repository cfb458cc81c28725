// The day (or week) picker of the OKR import: weeks run Sunday to Saturday, nothing after today.
import { dayjs, type Dayjs } from '@/sessions/dates'

export const DAY = 'YYYY-MM-DD'

export interface WeekRange {
  from: string
  to: string
}

export function startOfWeek(day: Dayjs): Dayjs {
  return day.startOf('day').subtract(day.day(), 'day')
}

/** The seven days of the week that starts on `sunday`, each with its state against `today`. */
export function weekDays(sunday: Dayjs, today: Dayjs) {
  const labels = ['S', 'M', 'T', 'W', 'T', 'F', 'S']
  return labels.map((label, index) => {
    const date = sunday.add(index, 'day')
    return { label, index, value: date.format(DAY), hint: date.format('MMM DD, YYYY'), disabled: date.isAfter(today, 'day') }
  })
}

/** "today", "previous" or "" for a chosen day. */
export function dayLabel(day: Dayjs, today: Dayjs): string {
  if (day.isSame(today, 'day')) return 'today'
  return day.isBefore(today, 'day') ? 'previous' : ''
}

export function weekRange(sunday: Dayjs): WeekRange {
  return { from: sunday.format(DAY), to: sunday.add(6, 'day').format(DAY) }
}

/** "December 13 - December 19". */
export function weekText(sunday: Dayjs): string {
  return `${sunday.format('MMMM DD')} - ${sunday.add(6, 'day').format('MMMM DD')}`
}

/** "this week", "previous week" or "" for a week. */
export function weekLabel(sunday: Dayjs, today: Dayjs): string {
  const current = startOfWeek(today)
  if (sunday.isSame(current, 'day')) return 'this week'
  return sunday.isBefore(current, 'day') ? 'previous week' : ''
}

/** Whether "Go to next week" may move on from the week starting `sunday`. */
export function canGoNext(sunday: Dayjs, today: Dayjs): boolean {
  return !sunday.add(1, 'week').isAfter(startOfWeek(today), 'day')
}

export { dayjs }
