// Quick start: one confirmation on the dashboard creates a session from the stored quick-start
// choices and opens it.
import { toRaw } from 'vue'
import { logError } from '@/native'
import { fillBlockerUrls } from './blocker'
import { clockSkewMessage, serverTimeOf } from './clockSkew'
import type { SessionForm } from './formModel'
import { dateAndTimeIn, INVALID_TIME, machineZone } from './zone'
import type { QuickStartForm } from '@/stores/quickStartStore'

export const QUICK_START_QUESTION = 'Start Session with Quick Start Settings?'
export const QUICK_START_FAILED = 'Failed to start session. Please try again.'

/**
 * Start date and time of a quick session, from server-corrected `now` in `timeZone`. Both come
 * from one instant, one minute ahead, so a start just before midnight lands on the next day
 * instead of the small hours of the day that is ending.
 */
export function quickStartWhen(now: number, timeZone: string | null | undefined): { schedule: string; time: string } {
  const zone = typeof timeZone === 'string' && timeZone.trim() !== '' ? timeZone : machineZone()
  const parts = dateAndTimeIn(zone, new Date(now + 60_000))
  if (!parts) return { schedule: INVALID_TIME, time: INVALID_TIME }
  return { schedule: `${parts.date} ${parts.offset}`, time: parts.time }
}

/** The create body before the blocked sites are filled in. */
export function quickStartBody(form: SessionForm, quick: QuickStartForm, now: number, timeZone: string | null | undefined): SessionForm {
  const body = JSON.parse(JSON.stringify(toRaw(form))) as SessionForm
  body.status = 'ongoing'
  body.name = quick.name
  body.type = quick.type
  body.is_public = quick.is_public
  body.duration = quick.duration
  body.collaborator = [...quick.collaborator]
  body.website_blocker_enabled = quick.website_blocker_enabled
  body.snooze_enabled = quick.snooze_enabled
  return { ...body, ...quickStartWhen(now, timeZone) }
}

/** The failure as the log line shows it. */
export function describeFailure(error: unknown): string {
  if (error instanceof Error) return `${error.message}\n${error.stack ?? ''}`
  if (error !== null && typeof error === 'object') {
    try {
      return JSON.stringify(error)
    } catch {
      return String(error)
    }
  }
  return String(error)
}

export interface QuickStartDeps {
  form: SessionForm
  quick: QuickStartForm
  /** Server-corrected now, in milliseconds. */
  now: number
  timeZone: string | null | undefined
  save(body: Record<string, unknown>): Promise<{ data?: { id?: number | string } } | undefined>
}

export type QuickStartOutcome = { ok: true; id: number | string } | { ok: false; message: string }

/** Creates the session; on failure logs it and answers the toast text. */
export async function runQuickStart(deps: QuickStartDeps): Promise<QuickStartOutcome> {
  try {
    const body = quickStartBody(deps.form, deps.quick, deps.now, deps.timeZone)
    await fillBlockerUrls(body)
    const reply = await deps.save(body as unknown as Record<string, unknown>)
    const id = reply?.data?.id
    if (id === undefined || id === null || id === '') throw new Error('the created session has no id')
    return { ok: true, id }
  } catch (error) {
    await logError(`quickStartSession failed: ${describeFailure(error)}`).catch(() => {})
    return { ok: false, message: clockSkewMessage(serverTimeOf(error)) ?? QUICK_START_FAILED }
  }
}
