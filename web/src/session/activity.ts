// Whether a focus session runs, as every window of the process sees it. The session page (in
// `main`) marks it in the shared settings store; the mini window and the update checks of every
// window read the same mark, so no window can announce an install in the middle of a session.
import { invoke, type Unlisten } from '@/native'
import { openSettingsStore } from '@/settings/store'

export const ACTIVE_SESSION_KEY = 'active_session_id' as const

type SessionId = number | string

function present(value: unknown): value is SessionId {
  return (typeof value === 'number' && Number.isFinite(value)) || (typeof value === 'string' && value !== '')
}

/** Marks the session as running (the session page calls this when it starts one). */
export async function markSessionActive(sessionId: SessionId): Promise<void> {
  const store = await openSettingsStore()
  await store.set(ACTIVE_SESSION_KEY, sessionId)
  await store.save()
}

/** Removes the running-session mark. */
export async function markSessionEnded(): Promise<void> {
  const store = await openSettingsStore()
  if (await store.delete(ACTIVE_SESSION_KEY)) await store.save()
}

/** The id of the running session, or null. An unreadable store counts as no session. */
export async function activeSessionId(): Promise<SessionId | null> {
  try {
    const value = await (await openSettingsStore()).get(ACTIVE_SESSION_KEY)
    return present(value) ? value : null
  } catch (error) {
    console.warn('could not read the running session:', error)
    return null
  }
}

export async function isInSession(): Promise<boolean> {
  return (await activeSessionId()) !== null
}

/** Follows the mark: the handler gets the running session's id, or null when none runs. */
export async function onActiveSessionChange(handler: (sessionId: SessionId | null) => void): Promise<Unlisten> {
  const store = await openSettingsStore()
  return store.onKeyChange(ACTIVE_SESSION_KEY, (value) => handler(present(value) ? value : null))
}

export interface LeavingStepFailure {
  step: string
  error: unknown
}

export const LEAVING_STEPS = ['stop_timer', 'stop_pac_server', 'stop_mitm', 'disable_proxy'] as const

/**
 * The session's leaving steps: stop the countdown, both proxies and the system proxy setting,
 * then remove the running-session mark. Every step runs even when an earlier one fails; the
 * failures are answered (and written to the console).
 */
export async function runSessionLeavingSteps(): Promise<LeavingStepFailure[]> {
  const failures: LeavingStepFailure[] = []
  for (const step of LEAVING_STEPS) {
    try {
      await invoke(step)
    } catch (error) {
      console.error(`${step} failed:`, error)
      failures.push({ step, error })
    }
  }
  try {
    await markSessionEnded()
  } catch (error) {
    console.error('could not clear the running session:', error)
    failures.push({ step: 'mark', error })
  }
  return failures
}
