// Cycles through the coach's insights: every 5 s the text fades out and, 200 ms later, the next
// one fades in. A click on a dot does the same for the chosen insight.
import { ref, type Ref } from 'vue'

export const ROTATE_MS = 5_000
export const FADE_MS = 200

export interface InsightRotation {
  index: Ref<number>
  fading: Ref<boolean>
  /** Restarts for a new list of `count` insights (no rotation for fewer than two). */
  restart(count: number): void
  /** Shows insight `target` after a fade. */
  show(target: number): void
  stop(): void
}

export function useInsightRotation(): InsightRotation {
  const index = ref(0)
  const fading = ref(false)
  let count = 0
  let timer: ReturnType<typeof setInterval> | undefined
  let fade: ReturnType<typeof setTimeout> | undefined

  function fadeTo(next: () => number) {
    fading.value = true
    if (fade !== undefined) clearTimeout(fade)
    fade = setTimeout(() => {
      fade = undefined
      index.value = next()
      fading.value = false
    }, FADE_MS)
  }

  function stop() {
    if (timer !== undefined) clearInterval(timer)
    if (fade !== undefined) clearTimeout(fade)
    timer = undefined
    fade = undefined
    fading.value = false
  }

  function restart(newCount: number) {
    stop()
    count = newCount
    if (index.value >= count) index.value = 0
    if (count > 1) timer = setInterval(() => fadeTo(() => (index.value + 1) % count), ROTATE_MS)
  }

  function show(target: number) {
    if (target === index.value || target < 0 || target >= count) return
    fadeTo(() => target)
  }

  return { index, fading, restart, show, stop }
}
