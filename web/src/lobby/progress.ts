// The progress bar of a running standard session: a 5-minute start, the middle and a 5-minute
// end, drawn at 20 %, 60 % and 20 % of the width.
import { spanSeconds } from '@/sessions/timeOfDay'

export const EDGE_SECONDS = 300

export interface Progress {
  /** Fill of each segment, 0 to 100. */
  first: number
  middle: number
  last: number
  /** Marker position in percent of the whole width, 0 to 100. */
  marker: number
  segment: 'first' | 'middle' | 'last'
}

const clamp = (value: number) => Math.min(100, Math.max(0, value))

/**
 * Progress after `lapse` seconds of a session from `timeStart` to `timeEnd` (times of day; an
 * end not later than the start lies on the next day). Unreadable times give an empty bar.
 */
export function sessionProgress(timeStart: unknown, timeEnd: unknown, lapse: unknown): Progress {
  const total = spanSeconds(timeStart, timeEnd)
  const elapsed = typeof lapse === 'number' && Number.isFinite(lapse) ? lapse : 0
  if (total === undefined) return { first: 0, middle: 0, last: 0, marker: 0, segment: 'first' }
  const middleLength = total - 2 * EDGE_SECONDS
  const first = clamp((elapsed / EDGE_SECONDS) * 100)
  let middle: number
  if (elapsed <= EDGE_SECONDS) middle = 0
  else if (elapsed >= EDGE_SECONDS + middleLength) middle = 100
  else middle = clamp(((elapsed - EDGE_SECONDS) / middleLength) * 100)
  const last = elapsed <= total - EDGE_SECONDS ? 0 : clamp(((elapsed - (total - EDGE_SECONDS)) / EDGE_SECONDS) * 100)
  const marker = Math.min(100, 0.2 * first + 0.6 * middle + 0.2 * last)
  const segment = marker < 20 ? 'first' : marker < 80 ? 'middle' : 'last'
  return { first, middle, last, marker, segment }
}
