// The presence timeline: one value per 5 seconds of a participation, folded from samples, with
// the low-presence alert.

export const SLOT_SECONDS = 5
export const SAMPLES_PER_SLOT = 5
export const SAMPLE_INTERVAL_MS = 1_000
export const LOW_PRESENCE_THRESHOLD = 30
export const LOW_PRESENCE_WINDOW = 5
export const LOW_PRESENCE_COOLDOWN_MS = 120_000

export type Slot = number | null

/** Number of slots of a timeline of `duration` seconds. */
export function slotCount(duration: number): number {
  return duration > 0 ? Math.floor(duration / SLOT_SECONDS) : 0
}

/**
 * The slot being recorded: elapsed = max(0, D − remaining), capped at the last slot. It is −1 when
 * the timeline has no slot at all.
 */
export function currentSlotIndex(duration: number, remaining: number): number {
  const elapsed = Math.max(0, duration - remaining)
  return Math.min(Math.floor(elapsed / SLOT_SECONDS), slotCount(duration) - 1)
}

/** Seconds left for the current-slot formula: the last tick, else the participation's time_left, else 0. */
export function remainingForSlots(lastTick: unknown, timeLeft: unknown): number {
  if (typeof lastTick === 'number' && Number.isFinite(lastTick)) return lastTick
  if (typeof timeLeft === 'number' && Number.isFinite(timeLeft)) return timeLeft
  return 0
}

export const roundTwo = (value: number): number => Math.round(value * 100) / 100

/** The Presence Score: mean of the numeric slots 0..index, two decimals; 0 without any. */
export function presenceMean(data: readonly Slot[], index: number): number {
  if (!(index >= 0)) return 0
  let sum = 0
  let count = 0
  for (let i = 0; i <= index && i < data.length; i++) {
    const value = data[i]
    if (typeof value === 'number' && Number.isFinite(value)) {
      sum += value
      count++
    }
  }
  return count === 0 ? 0 : roundTwo(sum / count)
}

export interface PresenceSlotsOptions {
  /** Milliseconds since the epoch (tests pass their own clock). */
  now?: () => number
  /** Told the slot index each time a slot completes (`index` of the presence store). */
  onIndex?: (index: number) => void
  /** Raises the low-presence alert with the five values (its outcome changes nothing here). */
  onLowPresence?: (values: number[]) => unknown
}

export interface SampleCounters {
  /** One analysed video frame. */
  incrementCount: () => void
  /** One analysed frame with at least one face. */
  incrementScore: () => void
}

/** The slots of one showing of the presence component. */
export class PresenceSlots {
  slot: Slot[] = []
  /** The last one-second hit ratio, 0 to 1 with two decimals. */
  presenceScore = 0
  totalIndex = 0
  private accumulator = 0
  private counter = 1
  private recent: number[] = []
  private lastAlert = 0
  private interval: ReturnType<typeof setInterval> | undefined
  private frames = 0
  private hits = 0
  private readonly now: () => number

  constructor(
    readonly duration: number,
    private readonly options: PresenceSlotsOptions = {},
  ) {
    this.now = options.now ?? Date.now
  }

  getSlotIndexFromElapsed(seconds: number): number {
    return Math.floor(seconds / SLOT_SECONDS)
  }

  /** Lays out floor(D / 5) slots, the first ones taken from `previous`. */
  startPresenceSlot(previous: readonly Slot[] = [], callback?: (slots: Slot[]) => void): Slot[] {
    this.totalIndex = this.duration / SLOT_SECONDS
    const slots: Slot[] = new Array(slotCount(this.duration)).fill(null)
    for (let i = 0; i < slots.length && i < previous.length; i++) slots[i] = previous[i] ?? null
    this.slot = slots
    callback?.(slots)
    return slots
  }

  /**
   * One sample for slot `index`. Every fifth sample completes the slot current at that moment.
   * Samples for a slot outside the timeline (beyond its end, or negative: no timeline yet) are
   * dropped without counting.
   */
  savePresenceScore(value: number, index: number, callback?: (slots: Slot[]) => void): void {
    if (!Number.isInteger(index) || index < 0 || index >= this.duration / SLOT_SECONDS || index >= this.slot.length) return
    this.accumulator += Math.round((Number.isFinite(value) ? value : 0) / SAMPLES_PER_SLOT)
    if (this.counter < SAMPLES_PER_SLOT) {
      this.counter++
      return
    }
    const completed = Math.min(this.accumulator, 100)
    this.slot[index] = completed
    this.options.onIndex?.(index)
    this.backFill(index)
    this.checkLowPresence(completed)
    this.accumulator = 0
    this.counter = 1
    callback?.(this.slot)
  }

  /** Gaps before a slot of 100 count as present; before any other value they stay unrecorded. */
  private backFill(index: number): void {
    let previous = -1
    for (let i = index - 1; i >= 0; i--) {
      if (this.slot[i] !== null && this.slot[i] !== undefined) {
        previous = i
        break
      }
    }
    if (previous < 0 || previous >= index - 1) return
    const fill = this.slot[index] === 100 ? 100 : null
    for (let i = previous + 1; i < index; i++) if (this.slot[i] === null) this.slot[i] = fill
  }

  /** Fills every unrecorded slot from 0 through `index` with 100 (plan and breathing phases). */
  fillThrough(index: number): void {
    for (let i = 0; i <= index && i < this.slot.length; i++) if (this.slot[i] === null) this.slot[i] = 100
  }

  private checkLowPresence(value: number): void {
    this.recent.push(value)
    if (this.recent.length > LOW_PRESENCE_WINDOW) this.recent.shift()
    if (this.recent.length < LOW_PRESENCE_WINDOW) return
    if (!this.recent.every((entry) => entry < LOW_PRESENCE_THRESHOLD)) return
    const now = this.now()
    if (now - this.lastAlert < LOW_PRESENCE_COOLDOWN_MS) return
    const values = [...this.recent]
    // The cool-down starts whatever becomes of the notification: one that cannot be sent must not
    // turn the alert into one per slot.
    this.lastAlert = now
    this.recent = []
    const raise = this.options.onLowPresence
    if (!raise) return
    Promise.resolve()
      .then(() => raise(values))
      .catch((error: unknown) => console.error('[presence] the low-presence alert failed:', error))
  }

  resetLowScoreMonitoring(): void {
    this.recent = []
    this.lastAlert = 0
  }

  /**
   * One sample per second from the in-page detector's counters: the share of analysed frames
   * with a face, as a percentage with two decimals.
   */
  startPresenceInterval(onSample: (sample: number) => void): SampleCounters {
    this.stopPresenceInterval()
    this.frames = 0
    this.hits = 0
    this.interval = setInterval(() => {
      this.presenceScore = this.frames > 0 ? Math.round((this.hits / this.frames) * 100) / 100 : 0
      this.frames = 0
      this.hits = 0
      onSample(roundTwo(this.presenceScore * 100))
    }, SAMPLE_INTERVAL_MS)
    return {
      incrementCount: () => {
        this.frames++
      },
      incrementScore: () => {
        this.hits++
      },
    }
  }

  stopPresenceInterval(): void {
    if (this.interval !== undefined) clearInterval(this.interval)
    this.interval = undefined
    this.frames = 0
    this.hits = 0
  }
}
