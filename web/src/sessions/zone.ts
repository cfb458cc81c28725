// Dates, times and UTC offsets of a session start as the signed-in user's time zone sees them.
import { dayjs } from './dates'

const SHORT_OFFSET = /^GMT(?:([+-])(\d{1,2})(?::?(\d{2}))?)?$/
const ETC_GMT = /^Etc\/GMT([+-])(\d{1,2})$/

function pad(value: number): string {
  return String(value).padStart(2, '0')
}

/** The zone's short offset name at `at` ("GMT+5:30", "GMT"), or undefined when the zone is unknown. */
function shortOffsetName(timeZone: string, at: Date): string | undefined {
  try {
    const parts = new Intl.DateTimeFormat('en-US', { timeZone, timeZoneName: 'shortOffset' }).formatToParts(at)
    return parts.find((part) => part.type === 'timeZoneName')?.value
  } catch {
    return undefined
  }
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

/** The machine's time zone name. */
export function machineZone(): string {
  return Intl.DateTimeFormat().resolvedOptions().timeZone
}

export const INVALID_TIME = 'invalid time'

/** Calendar date ("YYYY-MM-DD") and 12-hour time ("7:05 PM") of an instant in a time zone. */
export function dateAndTimeIn(timeZone: string, at: Date): { date: string; time: string; offset: string } | undefined {
  let parts: Intl.DateTimeFormatPart[]
  try {
    parts = new Intl.DateTimeFormat('en-US', {
      timeZone,
      year: 'numeric',
      month: '2-digit',
      day: '2-digit',
      hour: 'numeric',
      minute: '2-digit',
      hour12: true,
      timeZoneName: 'shortOffset',
    }).formatToParts(at)
  } catch {
    return undefined
  }
  const part = (type: Intl.DateTimeFormatPartTypes) => parts.find((entry) => entry.type === type)?.value ?? ''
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
