// Explains a refused create request whose reply shows that this machine's clock is off.
import { parseServerTime } from '@/stores/appStates'

/** Below this many seconds of difference the clock counts as right. */
export const CLOCK_SKEW_THRESHOLD_S = 30

/**
 * The message for a server time (milliseconds or a date-time text) compared with the local
 * clock, or undefined when it cannot be read or the clocks are less than 30 s apart. The seconds
 * are rounded before they are split into minutes, so 119.6 s reads "2m 0s", never "1m 60s".
 */
export function clockSkewMessage(serverTime: unknown, localNow: number = Date.now()): string | undefined {
  const server = parseServerTime(serverTime)
  if (server === undefined) return undefined
  const difference = server - localNow
  const seconds = Math.abs(difference) / 1000
  if (seconds < CLOCK_SKEW_THRESHOLD_S) return undefined
  const direction = difference > 0 ? 'behind' : 'ahead'
  const total = Math.round(seconds)
  const minutes = Math.floor(total / 60)
  const duration = minutes > 0 ? `${minutes}m ${total % 60}s` : `${total}s`
  return `Your system clock is ${duration} ${direction} of server time. Session timing may be affected. Please sync your system clock.`
}

/** The `server_time` of a refusal's body, if it carries one. */
export function serverTimeOf(error: unknown): unknown {
  if (error === null || typeof error !== 'object') return undefined
  return (error as { server_time?: unknown }).server_time
}
