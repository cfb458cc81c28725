import { vi } from 'vitest'

/** Waits until the check passes; the bound only keeps a broken test from hanging. */
export function eventually<T>(check: () => T | Promise<T>): Promise<T> {
  return vi.waitFor(check, { timeout: 15_000, interval: 5 })
}
