// Frame-paced waiting for the camera code. A window that is hidden (the `main` window behind the
// mini window during a session) gets no animation frames at all, and a frame asked for just before
// the window hid never comes; so every frame also has a short timer behind it, and whichever comes
// first runs. Camera checks and face detection go on while the window is not shown.

/** Pace of the fallback timer (a hidden page's timers are slowed further by the web view). */
export const HIDDEN_FRAME_MS = 100

export interface FrameHandle {
  frame?: number
  timer?: ReturnType<typeof setTimeout>
}

/** Runs `callback` once, on the next animation frame or after a short pause, whichever is first. */
export function nextFrame(callback: () => void): FrameHandle {
  const handle: FrameHandle = {}
  const run = () => {
    cancelFrame(handle)
    callback()
  }
  if (typeof requestAnimationFrame === 'function') handle.frame = requestAnimationFrame(run)
  handle.timer = setTimeout(run, HIDDEN_FRAME_MS)
  return handle
}

export function cancelFrame(handle: FrameHandle | undefined): void {
  if (!handle) return
  if (handle.frame !== undefined) cancelAnimationFrame(handle.frame)
  if (handle.timer !== undefined) clearTimeout(handle.timer)
  handle.frame = undefined
  handle.timer = undefined
}

/**
 * Checks `condition` at once and then on every frame; answers true as soon as it holds, false
 * when `limitMs` pass first or `abandon` answers true.
 */
export function waitForCondition(condition: () => boolean, limitMs: number, abandon: () => boolean = () => false): Promise<boolean> {
  return new Promise((resolve) => {
    let frame: FrameHandle | undefined
    let settled = false
    const finish = (value: boolean) => {
      if (settled) return
      settled = true
      clearTimeout(timer)
      cancelFrame(frame)
      resolve(value)
    }
    const timer = setTimeout(() => finish(condition()), limitMs)
    const check = () => {
      if (settled) return
      if (condition()) return finish(true)
      if (abandon()) return finish(false)
      frame = nextFrame(check)
    }
    check()
  })
}

/** HTMLMediaElement.HAVE_CURRENT_DATA: the video has data for its current position. */
const HAVE_CURRENT_DATA = 2

/**
 * Waits until the video has data for its current position (its `loadeddata`), at most
 * `limitMs`. Answers whether it has.
 */
export function waitForFirstData(video: HTMLVideoElement, limitMs: number): Promise<boolean> {
  if (video.readyState >= HAVE_CURRENT_DATA) return Promise.resolve(true)
  return new Promise((resolve) => {
    const done = (value: boolean) => {
      clearTimeout(timer)
      video.removeEventListener('loadeddata', onData)
      resolve(value)
    }
    const onData = () => done(true)
    const timer = setTimeout(() => done(video.readyState >= HAVE_CURRENT_DATA), limitMs)
    video.addEventListener('loadeddata', onData)
  })
}

/** Polls every `everyMs` until `probe` answers something, or `abandon` answers true (then null). */
export async function pollFor<T>(probe: () => T | null | undefined, everyMs: number, abandon: () => boolean = () => false): Promise<T | null> {
  for (;;) {
    const found = probe()
    if (found) return found
    if (abandon()) return null
    await new Promise((resolve) => setTimeout(resolve, everyMs))
  }
}
