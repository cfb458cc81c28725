// The calendar link offered after booking: the compose page of the Outlook web calendar with
// the session's name and times filled in.
import { dayjs } from './dates'
import type { SessionRecord } from './types'

export const CALENDAR_COMPOSE = 'https://outlook.live.com/calendar/0/deeplink/compose'
export const CALENDAR_BODY = 'Focus time without distractions'

/** An instant as ISO text in UTC without milliseconds ("2026-12-16T09:00:00Z"), or undefined. */
export function isoSeconds(value: unknown): string | undefined {
  if (typeof value !== 'string' && typeof value !== 'number') return undefined
  const time = dayjs.utc(value)
  return time.isValid() ? time.format('YYYY-MM-DDTHH:mm:ss[Z]') : undefined
}

/** The compose link for a session, or undefined when its start or end cannot be read. */
export function calendarLink(session: Pick<SessionRecord, 'name' | 'utc'>): string | undefined {
  const start = isoSeconds(session.utc?.start_date)
  const end = isoSeconds(session.utc?.end_date)
  if (!start || !end) return undefined
  const query = [
    `subject=${encodeURIComponent(session.name ?? '')}`,
    `body=${encodeURIComponent(CALENDAR_BODY)}`,
    `startdt=${start}`,
    `enddt=${end}`,
  ].join('&')
  return `${CALENDAR_COMPOSE}?${query}`
}
