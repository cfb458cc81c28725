// Which "Apply Changes" scopes the edit view offers for a recurring session.

export interface LoadedSchedule {
  is_recurring: 0 | 1
  schedule: string
  time: string
  /** The loaded `recurrence` (`end`, `frequently`), or null for a session without one. */
  recurrence: { end?: unknown; frequently?: unknown } | null
}

export interface EditedSchedule {
  is_recurring: 0 | 1 | boolean | number
  schedule: string
  time: string
  recurring_ends: unknown
  occurrence: unknown
}

export interface ScopeDecision {
  mode: 'one' | 'series'
  /** "Only this session" cannot be chosen. */
  oneDisabled: boolean
  /** The date or time differs from the loaded one. */
  moved: boolean
}

function same(a: unknown, b: unknown): boolean {
  return (a ?? null) === (b ?? null)
}

/**
 * Changing whether the session repeats, or for a recurring one its end or its repeat, can only
 * apply to the series; any other change goes back to "one".
 */
export function decideScope(loaded: LoadedSchedule, edited: EditedSchedule): ScopeDecision {
  const moved = edited.schedule !== loaded.schedule || edited.time !== loaded.time
  let series = Number(edited.is_recurring) !== Number(loaded.is_recurring)
  if (!series && loaded.recurrence) {
    series = !same(edited.recurring_ends, loaded.recurrence.end) || !same(edited.occurrence, loaded.recurrence.frequently)
  }
  return { mode: series ? 'series' : 'one', oneDisabled: series, moved }
}
