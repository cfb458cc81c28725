// Tasks as the backend keeps them, and what the OKR import sends.

export interface TaskRecord {
  id: number | string
  context: string
  is_completed: boolean
  source?: string | null
  source_id?: number | string | null
  is_old_task?: boolean
  [field: string]: unknown
}

/** One picked OKR priority, sent through the bulk import. */
export interface BulkItem {
  context: string
  source: 'pellory'
  source_id: number | string
}

/** Task ids are compared as numbers: the backend sends them either way. */
export function sameTaskId(a: unknown, b: unknown): boolean {
  if (a === null || a === undefined || a === '' || b === null || b === undefined || b === '') return false
  return Number(a) === Number(b)
}

function sameSource(a: TaskRecord, b: TaskRecord): boolean {
  const present = (value: unknown) => value !== null && value !== undefined && value !== ''
  return present(a.source) && present(a.source_id) && a.source === b.source && String(a.source_id) === String(b.source_id)
}

/**
 * Folds the tasks a bulk import returned into a list: a task already listed with the same source
 * and source id only takes the new text; every other one goes first, in turn, so the last
 * returned ends up on top. Answers a new list.
 */
export function mergeBulk(list: readonly TaskRecord[], returned: readonly TaskRecord[]): TaskRecord[] {
  const next = [...list]
  for (const task of returned) {
    const index = next.findIndex((entry) => sameSource(entry, task))
    if (index >= 0) next[index] = { ...next[index]!, context: task.context }
    else next.unshift(task)
  }
  return next
}

/** A task after an update: only the fields the body carries (not null) change. */
export function applyTaskUpdate(task: TaskRecord, body: { is_completed?: boolean | null; context?: string | null }): TaskRecord {
  const next = { ...task }
  if (body.is_completed !== undefined && body.is_completed !== null) next.is_completed = body.is_completed
  if (body.context !== undefined && body.context !== null) next.context = body.context
  return next
}
