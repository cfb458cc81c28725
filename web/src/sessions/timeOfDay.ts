// Time-of-day texts of the backend (`time_start`, `time_end`, `joined_at`): 12-hour clock times
// ("7:05 PM", either case) or 24-hour clock times ("19:05", "19:05:30").

const TWELVE_HOUR = /^(\d{1,2}):(\d{2})\s*([ap]m)$/i
const TWENTY_FOUR_HOUR = /^(\d{1,2}):(\d{2})(?::(\d{2}))?$/

const DAY_SECONDS = 24 * 60 * 60

/** Seconds after midnight for a time-of-day text, or undefined when it cannot be read. */
export function secondsOfDay(text: unknown): number | undefined {
  if (typeof text !== 'string') return undefined
  const value = text.trim()
  let match = TWELVE_HOUR.exec(value)
  if (match) {
    const hours = Number(match[1])
    const minutes = Number(match[2])
    if (hours < 1 || hours > 12 || minutes > 59) return undefined
    const afternoon = match[3]!.toLowerCase() === 'pm'
    return ((hours % 12) + (afternoon ? 12 : 0)) * 3600 + minutes * 60
  }
  match = TWENTY_FOUR_HOUR.exec(value)
  if (match) {
    const hours = Number(match[1])
    const minutes = Number(match[2])
    const seconds = match[3] === undefined ? 0 : Number(match[3])
    if (hours > 23 || minutes > 59 || seconds > 59) return undefined
    return hours * 3600 + minutes * 60 + seconds
  }
  return undefined
}

/**
 * Whole seconds from `start` to `end`, both taken on the same day; when the end is not later than
 * the start it belongs to the next day (a session from 11:30 PM to 12:30 AM lasts one hour).
 * Undefined when either text cannot be read.
 */
export function spanSeconds(start: unknown, end: unknown): number | undefined {
  const from = secondsOfDay(start)
  const to = secondsOfDay(end)
  if (from === undefined || to === undefined) return undefined
  return to > from ? to - from : to + DAY_SECONDS - from
}
