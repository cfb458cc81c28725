// Events the pages listen to or send, with their payloads. Native events come from the core;
// window events travel between the pages of different windows through the same bus.
import { emit, emitTo, listenRaw, type Unlisten } from './bridge'
import { allWindows } from './window'
import type { JsonObject, JsonValue } from './types'

export interface DownloadProgress {
  trackId: number
  downloaded: number
  total: number | null
  percent?: number
}

export interface ModelDownloadProgress {
  modelId: number
  fileType: 'tokenizer' | 'model'
  downloaded: number
  total: number | null
  downloadedMB: string
  step: 1 | 2
  totalSteps: 2
  percent?: number
  totalMB?: string
}

/** Payload of the settings store's change event (see store.ts). */
export interface StoreChange {
  path: string
  /** The changed key; null when the whole store changed (clear, reload). */
  key: string | null
  /** The new value; null when the key no longer exists. */
  value: JsonValue
  exists: boolean
}

export const STORE_CHANGE_EVENT = 'store://change'

export interface EventMap {
  'timer-tick': { remaining: number }
  'presence-score': { score: number; present: boolean }
  'presence-error': string
  'slack-token-updated': { token: string }
  'download-progress': DownloadProgress
  'model-download-progress': ModelDownloadProgress
  pac_server_running: boolean
  mitm_server_running: boolean
  proxy_status_changed: boolean
  'show-invite-reminder': null
  'menu-about': JsonValue
  'menu-logout': JsonValue
  'menu-maximize': JsonValue
  'menu-clear-cache': JsonValue
  'menu-check-updates': JsonValue
  'oauth://url': string
  'deep-link://new-url': string[]
  'store://change': StoreChange
  'updater://progress': import('./updater').UpdaterProgressPayload
  'tray://menu': import('./tray').TrayMenuPayload
  'tray://double-click': { trayId: string }
  // Between the windows' pages.
  'update-available': { version: string; isInSession: boolean }
  'ai-model-changed': JsonValue
}

export type EventName = keyof EventMap

/** Listens to a known event; the handler gets its payload. Resolves with the stop function. */
export function listen<E extends EventName>(
  event: E,
  handler: (payload: EventMap[E]) => void,
): Promise<Unlisten>
/** Listens to any other (window) event by name. */
export function listen<T = JsonValue>(event: string, handler: (payload: T) => void): Promise<Unlisten>
export function listen(event: string, handler: (payload: unknown) => void): Promise<Unlisten> {
  return listenRaw(event, (payload) => handler(payload))
}

/** Sends a window event to every window (this one included). */
export function emitEvent(event: string, payload: JsonValue | JsonObject = null): Promise<void> {
  return emit(event, payload)
}

/**
 * Sends a window event to every open window, one by one: the shell grants the broadcast itself
 * (`emitEvent`) to `main` only, sending to one window to every window. Rejects with the first
 * failure once every window had its turn.
 */
export async function emitEventToEveryWindow(event: string, payload: JsonValue | JsonObject = null): Promise<void> {
  const sent = await Promise.allSettled((await allWindows()).map((label) => emitTo(label, event, payload)))
  const failed = sent.find((outcome): outcome is PromiseRejectedResult => outcome.status === 'rejected')
  if (failed) throw failed.reason
}

/** Sends a window event to one window by label. */
export function emitEventTo(label: string, event: string, payload: JsonValue | JsonObject = null): Promise<void> {
  return emitTo(label, event, payload)
}
