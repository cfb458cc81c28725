// The breathing exercise's timetable: nine 4-second steps (inhale, hold, exhale, three times),
// the completion text at 36 s and the end at 40 s.
import { BREATH } from './texts'

export const EXERCISE_MS = 40_000
export const STEP_MS = 4_000
export const COMPLETION_MS = 4_000
export const STEP_SOUNDS = ['take_a_deep_breath.wav', 'hold_it_for_4.wav', 'exhale_gently.wav'] as const
export const INTRO_SOUND = 'plan_greet.wav'
export const COMPLETE_SOUND = 'exercise_complete.wav'

export interface BreathingHooks {
  /** A step is shown; its sound starts with it. */
  step(text: string, sound: string): void
  /** The completion text is shown; its sound starts. */
  complete(): void
  /** The exercise is over. */
  finish(): void
}

export class BreathingTimetable {
  private timers: ReturnType<typeof setTimeout>[] = []
  private total = 0
  private shown = 0
  /** When the cycle started (performance clock), for the progress ring. */
  startedAt: number | null = null

  constructor(private readonly hooks: BreathingHooks) {}

  /** Starts the cycle (the intro sound has ended). */
  start(now: number = performance.now()): void {
    this.startedAt = now
    this.total = 0
    this.shown = 0
    this.next()
  }

  private next(): void {
    if (this.total + STEP_MS >= EXERCISE_MS) {
      this.hooks.complete()
      this.timers.push(setTimeout(() => this.hooks.finish(), COMPLETION_MS))
      return
    }
    const i = this.shown % BREATH.steps.length
    this.shown++
    this.total += STEP_MS
    this.hooks.step(BREATH.steps[i]!, STEP_SOUNDS[i]!)
    this.timers.push(setTimeout(() => this.next(), STEP_MS))
  }

  /** Cancels the pending step and completion timers. */
  cancel(): void {
    for (const timer of this.timers.splice(0)) clearTimeout(timer)
  }
}

/** The lungs animation for a text. */
export function lungsState(text: string): 'inhale' | 'exhale' | 'hold' | 'rest' {
  const lower = text.toLowerCase()
  if (lower.includes('inhale') || lower.includes('deep breath')) return 'inhale'
  if (lower.includes('exhale')) return 'exhale'
  if (lower.includes('hold')) return 'hold'
  return 'rest'
}

/** "0:" + the remaining whole seconds (rounded up, not below 0), as the counter shows it. */
export function breathingCounter(elapsedMs: number): string {
  return `0:${Math.max(0, Math.ceil((EXERCISE_MS - elapsedMs) / 1000))}`
}
