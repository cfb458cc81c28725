// The one place that touches `window.__native`, the object the desktop shell injects into every
// window before the pages load. Everything else in the pages goes through this module (or the
// typed wrappers beside it), so the shell contract lives in one file. See README.md.

/** What the shell delivers to an event listener. */
export interface NativeEventMessage<T = unknown> {
  event: string
  payload: T
}

export type Unlisten = () => void

/** The object the shell injects as `window.__native`. */
export interface NativeBridge {
  /** Label of the window this page runs in: "main", "updater" or "mini". */
  readonly label: string
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>
  listen(event: string, cb: (message: NativeEventMessage) => void): Promise<Unlisten> | Unlisten
  emit(event: string, payload?: unknown): Promise<void> | void
  emitTo(label: string, event: string, payload?: unknown): Promise<void> | void
}

declare global {
  interface Window {
    __native?: NativeBridge
  }
}

/**
 * A rejected native call. `message` is exactly the native error text, and so is the string form,
 * so `String(error)` and template literals show the text without an "Error: " prefix.
 */
export class NativeError extends Error {
  constructor(message: string) {
    super(message)
    this.name = 'NativeError'
  }

  override toString(): string {
    return this.message
  }
}

export const BRIDGE_MISSING = 'native bridge unavailable'

function bridge(): NativeBridge | undefined {
  return typeof window === 'undefined' ? undefined : window.__native
}

/** True when the page runs inside the desktop shell. */
export function hasNativeBridge(): boolean {
  return bridge() !== undefined
}

/** Label of this window ("" outside the shell). */
export function windowLabel(): string {
  return bridge()?.label ?? ''
}

function toNativeError(reason: unknown): NativeError {
  if (reason instanceof NativeError) return reason
  if (reason instanceof Error) return new NativeError(reason.message)
  if (typeof reason === 'string') return new NativeError(reason)
  try {
    return new NativeError(JSON.stringify(reason) ?? String(reason))
  } catch {
    return new NativeError(String(reason))
  }
}

/**
 * Calls a native command or platform operation by name. Resolves with the JSON answer (null for
 * commands without one); rejects with a NativeError carrying the native text unchanged.
 */
export async function invokeRaw(cmd: string, args: Record<string, unknown> = {}): Promise<unknown> {
  const native = bridge()
  if (!native) throw new NativeError(BRIDGE_MISSING)
  try {
    return await native.invoke(cmd, args)
  } catch (reason) {
    throw toNativeError(reason)
  }
}

/**
 * Listens to a native or window event. The handler gets the payload. Resolves with a function
 * that stops listening; calling it more than once is harmless.
 */
export async function listenRaw<T = unknown>(
  event: string,
  handler: (payload: T, event: string) => void,
): Promise<Unlisten> {
  const native = bridge()
  if (!native) throw new NativeError(BRIDGE_MISSING)
  let stopped = false
  let stop: Unlisten | undefined
  try {
    stop = await native.listen(event, (message) => {
      if (!stopped) handler(message.payload as T, message.event ?? event)
    })
  } catch (reason) {
    throw toNativeError(reason)
  }
  return () => {
    if (stopped) return
    stopped = true
    stop?.()
  }
}

/** Sends an event to every window (this one included) and to native listeners. */
export async function emit(event: string, payload: unknown = null): Promise<void> {
  const native = bridge()
  if (!native) throw new NativeError(BRIDGE_MISSING)
  try {
    await native.emit(event, payload)
  } catch (reason) {
    throw toNativeError(reason)
  }
}

/** Sends an event to the window with that label only (and to native listeners). */
export async function emitTo(label: string, event: string, payload: unknown = null): Promise<void> {
  const native = bridge()
  if (!native) throw new NativeError(BRIDGE_MISSING)
  try {
    await native.emitTo(label, event, payload)
  } catch (reason) {
    throw toNativeError(reason)
  }
}
