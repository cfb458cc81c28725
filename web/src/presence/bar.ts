// The presence bar's arithmetic: 100 buckets over the slots, their levels and the time labels.
import { secondsOfDay } from '@/sessions/timeOfDay'
import type { Slot } from './slots'

export const BUCKETS = 100

/**
 * The mean of each of the 100 buckets, null when it holds no recorded slot. Bucket n covers the
 * slots floor(n·w) up to floor((n+1)·w), w = slots / 100. Unless the data is preloaded, buckets
 * starting after the slot being recorded are empty.
 */
export function barBuckets(data: readonly Slot[], index: number, preloaded = false): (number | null)[] {
  const width = data.length / BUCKETS
  const buckets: (number | null)[] = []
  for (let n = 0; n < BUCKETS; n++) {
    const from = Math.floor(n * width)
    const to = Math.floor((n + 1) * width)
    if (!preloaded && from > index) {
      buckets.push(null)
      continue
    }
    let sum = 0
    let count = 0
    for (let i = from; i < to; i++) {
      const value = data[i]
      if (typeof value === 'number') {
        sum += value
        count++
      }
    }
    buckets.push(count === 0 ? null : sum / count)
  }
  return buckets
}

export interface PresenceLevel {
  label: 'High' | 'Medium' | 'Low' | 'No Record'
  color: string
}

export const NO_RECORD_COLOR = '#c4c4c4'

export function presenceLevel(value: number | null): PresenceLevel {
  if (value === null) return { label: 'No Record', color: NO_RECORD_COLOR }
  if (value >= 65) return { label: 'High', color: '#4b12f3' }
  if (value >= 20) return { label: 'Medium', color: '#f69e06' }
  return { label: 'Low', color: '#f05050' }
}

/** The legend's four levels, in the order it shows them (one sample value of each). */
export const LEGEND_LEVELS: readonly PresenceLevel[] = [null, 0, 20, 65].map((value) => presenceLevel(value))

/** A time-of-day text (12- or 24-hour) as "h:mm AM"; "" when it cannot be read. */
export function twelveHourLabel(text: unknown): string {
  const seconds = secondsOfDay(text)
  if (seconds === undefined) return ''
  const hours = Math.floor(seconds / 3600)
  const minutes = Math.floor((seconds % 3600) / 60)
  const shown = hours % 12 === 0 ? 12 : hours % 12
  return `${shown}:${String(minutes).padStart(2, '0')} ${hours < 12 ? 'AM' : 'PM'}`
}

/** The left edge of a 120-pixel tooltip centred on x but kept 60 pixels inside the window. */
export function tooltipLeft(pointerX: number, windowWidth: number): number {
  const centre = Math.min(Math.max(pointerX, 60), Math.max(60, windowWidth - 60))
  return centre - 60
}
