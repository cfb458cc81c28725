// Dates, times and UTC offsets of a session start as the signed-in user's time zone sees them.
import { dayjs } from './dates'

const SHORT_OFFSET = /^GMT(?:([+-])(\d{1,2})(?::?(\d{2}))?)?$/
const ETC_GMT = /^Etc\/GMT([+-])(\d{1,2})$/

function pad(value: number): string {
  return String(value).padStart(2, '0')
}

/** A reader of the fields of `at` as a clock in `timeZone` shows them, or undefined for an unknown zone. */
function fieldsIn(timeZone: string, at: Date, options: Intl.DateTimeFormatOptions): ((type: Intl.DateTimeFormatPartTypes) => string) | undefined {
  let parts: Intl.DateTimeFormatPart[]
  try {
    parts = new Intl.DateTimeFormat('en-US', { timeZone, ...options }).formatToParts(at)
  } catch {
    return undefined
  }
  return (type) => parts.find((part) => part.type === type)?.value ?? ''
}

/** The zone's short offset name at `at` ("GMT+5:30", "GMT"), or undefined when the zone is unknown. */
function shortOffsetName(timeZone: string, at: Date): string | undefined {
  return fieldsIn(timeZone, at, { timeZoneName: 'shortOffset' })?.('timeZoneName')
}

/** The machine's own UTC offset at `at`, as "+05:30". */
export function localOffset(at: Date): string {
  return dayjs(at).format('Z')
}

/**
 * The UTC offset of `timeZone` on the given day, as "+05:30" / "-05:00". "GMT" alone is "+00:00";
 * a zone the platform cannot read but written "Etc/GMT+5" counts with the opposite sign (that
 * naming runs against the usual one); without a zone, or when neither works, the machine's offset.
 */
export function zoneOffset(timeZone: string | null | undefined, at: Date = new Date()): string {
  if (typeof timeZone !== 'string' || timeZone.trim() === '') return localOffset(at)
  const name = shortOffsetName(timeZone, at)
  const match = name === undefined ? null : SHORT_OFFSET.exec(name)
  if (match) {
    if (match[1] === undefined) return '+00:00'
    return `${match[1]}${pad(Number(match[2]))}:${match[3] ?? '00'}`
  }
  const etc = ETC_GMT.exec(timeZone.trim())
  if (etc) return `${etc[1] === '+' ? '-' : '+'}${pad(Number(etc[2]))}:00`
  return localOffset(at)
}

/**
 * `now` as a clock in `timeZone` reads it, given as the instant at which the machine's clock reads
 * the same. Session times arrive as wall-clock texts of the user's zone, which the date library
 * reads in the machine's zone; "now" and "today" are put in the same terms before they meet them.
 * Without a zone, or with one the platform cannot read, `now` itself.
 */
export function zoneClock(timeZone: string | null | undefined, now: number = Date.now()): number {
  if (typeof timeZone !== 'string' || timeZone.trim() === '') return now
  const field = fieldsIn(timeZone, new Date(now), { hourCycle: 'h23', year: 'numeric', month: 'numeric', day: 'numeric', hour: 'numeric', minute: 'numeric', second: 'numeric' })
  if (!field) return now
  const part = (type: Intl.DateTimeFormatPartTypes) => Number(field(type))
  const wall = new Date(part('year'), part('month') - 1, part('day'), part('hour'), part('minute'), part('second'), now % 1000).getTime()
  return Number.isFinite(wall) ? wall : now
}

/** The machine's time zone name. */
export function machineZone(): string {
  return Intl.DateTimeFormat().resolvedOptions().timeZone
}

export const INVALID_TIME = 'invalid time'

/** Calendar date ("YYYY-MM-DD") and 12-hour time ("7:05 PM") of an instant in a time zone. */
export function dateAndTimeIn(timeZone: string, at: Date): { date: string; time: string; offset: string } | undefined {
  const part = fieldsIn(timeZone, at, { year: 'numeric', month: '2-digit', day: '2-digit', hour: 'numeric', minute: '2-digit', hour12: true, timeZoneName: 'shortOffset' })
  if (!part) return undefined
  const offsetText = part('timeZoneName').replace(/^GMT/, '')
  let offset = '+00:00'
  if (offsetText !== '') {
    const match = /^([+-])(\d{1,2})(?::(\d{2}))?$/.exec(offsetText)
    if (!match) return undefined
    offset = `${match[1]}${pad(Number(match[2]))}:${match[3] ?? '00'}`
  }
  const hour = Number(part('hour'))
  const meridiem = part('dayPeriod').toUpperCase()
  return {
    date: `${part('year')}-${part('month')}-${part('day')}`,
    time: `${hour === 0 ? 12 : hour}:${part('minute')} ${meridiem}`,
    offset,
  }
}

const DAY_WITH_OFFSET = /^(\d{4}-\d{2}-\d{2})(?:\s+[+-]\d{2}:?\d{2})?$/

/** Reads a date field's value: strictly in `outputFormat`, else "YYYY-MM-DD" with an optional offset. */
export function readDateValue(value: string | null | undefined, outputFormat?: string): ReturnType<typeof dayjs> | undefined {
  if (typeof value !== 'string' || value.trim() === '') return undefined
  if (outputFormat) {
    const day = dayjs(value, outputFormat, true)
    return day.isValid() ? day : undefined
  }
  const match = DAY_WITH_OFFSET.exec(value.trim())
  if (!match) return undefined
  const day = dayjs(match[1], 'YYYY-MM-DD', true)
  return day.isValid() ? day : undefined
}

/** Noon of a calendar day: the instant at which that day's offset is read. */
function noonOf(day: ReturnType<typeof dayjs>): Date {
  return day.hour(12).minute(0).second(0).millisecond(0).toDate()
}

/** What choosing a day writes: in `outputFormat`, or "YYYY-MM-DD" and the user's offset that day. */
export function dateValue(day: ReturnType<typeof dayjs>, timeZone: string | null | undefined, outputFormat?: string): string {
  if (outputFormat) return day.format(outputFormat)
  return `${day.format('YYYY-MM-DD')} ${zoneOffset(timeZone, noonOf(day))}`
}

/** The field's text for a chosen day: the day in `displayFormat` and the offset. */
export function dateText(day: ReturnType<typeof dayjs>, timeZone: string | null | undefined, displayFormat = 'YYYY-MM-DD'): string {
  return `${day.format(displayFormat)} ${zoneOffset(timeZone, noonOf(day))}`
}
