// Clock arithmetic of the focus session page: the presence timeline's length, the countdown's
// start value and its display.
import { spanSeconds } from '@/sessions/timeOfDay'

/**
 * Whole seconds of the presence timeline: from the participation's join time to the end time (the
 * session's for a "standard" session, else the participation's), the end moving to the next day
 * when it is not later than the start. 0 without a readable join or end time.
 */
export function timelineSeconds(session: { type?: unknown; time_end?: unknown } | undefined, participation: {
  joined_at?: unknown
  time_end?: unknown
} | undefined): number {
  if (!participation || !participation.joined_at) return 0
  return spanSeconds(participation.joined_at, timelineEnd(session, participation)) ?? 0
}

/** The end time of the timeline as a time-of-day text. */
export function timelineEnd(session: { type?: unknown; time_end?: unknown } | undefined, participation: { time_end?: unknown } | undefined): unknown {
  return session?.type === 'standard' ? session?.time_end : participation?.time_end
}

/** HH:MM:SS with at least two digits per field; 0 or less (or not a number) shows "00:00:00". */
export function formatCountdown(seconds: unknown): string {
  const value = typeof seconds === 'number' && Number.isFinite(seconds) ? Math.floor(seconds) : 0
  if (value <= 0) return '00:00:00'
  const pad = (n: number) => String(n).padStart(2, '0')
  return `${pad(Math.floor(value / 3600))}:${pad(Math.floor((value % 3600) / 60))}:${pad(value % 60)}`
}

/** "Time Remaining" shows above this many seconds, "Enter Celebrate Phase" at or below. */
export const CELEBRATE_OFFER_SECONDS = 300
