// Frame-paced waiting for the camera code. A window that is hidden (the `main` window behind the
// mini window during a session) gets no animation frames at all, so there the pace falls back to
// a short timer: camera checks and face detection go on while the window is not shown.

/** Pace of the fallback timer in a hidden window. */
export const HIDDEN_FRAME_MS = 100

export type FrameHandle = { kind: 'frame'; id: number } | { kind: 'timer'; id: ReturnType<typeof setTimeout> }

function pageHidden(): boolean {
  return typeof document !== 'undefined' && document.visibilityState === 'hidden'
}

/** Runs `callback` on the next animation frame, or after a short pause while the page is hidden. */
export function nextFrame(callback: () => void): FrameHandle {
  if (!pageHidden() && typeof requestAnimationFrame === 'function') {
    return { kind: 'frame', id: requestAnimationFrame(() => callback()) }
  }
  return { kind: 'timer', id: setTimeout(callback, HIDDEN_FRAME_MS) }
}

export function cancelFrame(handle: FrameHandle | undefined): void {
  if (!handle) return
  if (handle.kind === 'frame') cancelAnimationFrame(handle.id)
  else clearTimeout(handle.id)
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
