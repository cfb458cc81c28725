// Helpers of the focus session page's task cards: the ids of the tasks added during the attack
// phase on this machine (only those may be deleted there), and the team's tasks by owner.
/** The local-storage key listing the tasks added during the attack phase on this machine. */
export const attackTasksKey = (sessionId: number | string) => `attack-phase-tasks-${sessionId}`

export function readAttackTaskIds(sessionId: number | string): (number | string)[] {
  try {
    const parsed = JSON.parse(localStorage.getItem(attackTasksKey(sessionId)) ?? '[]')
    return Array.isArray(parsed) ? parsed.filter((id) => typeof id === 'number' || typeof id === 'string') : []
  } catch {
    return []
  }
}

export function rememberAttackTask(sessionId: number | string, id: number | string): void {
  const ids = readAttackTaskIds(sessionId)
  ids.push(id)
  try {
    localStorage.setItem(attackTasksKey(sessionId), JSON.stringify(ids))
  } catch (error) {
    console.warn('could not remember the new task:', error)
  }
}

/** A participant's task of the session, as the team list reads it. */
export interface TeamTask {
  id: number | string
  context: string
  is_completed?: boolean
  owner?: unknown
  avatar?: unknown
  [field: string]: unknown
}

/** Team tasks grouped by owner, owners in order of first appearance. */
export interface OwnerGroup<T extends TeamTask = TeamTask> {
  owner: string
  avatar: string | null
  tasks: T[]
}

export function groupByOwner<T extends TeamTask>(tasks: readonly T[], search = ''): OwnerGroup<T>[] {
  const groups = new Map<string, OwnerGroup<T>>()
  for (const task of tasks) {
    const owner = String(task.owner ?? '')
    let group = groups.get(owner)
    if (!group) groups.set(owner, (group = { owner, avatar: (task.avatar as string | null | undefined) ?? null, tasks: [] }))
    group.tasks.push(task)
  }
  const needle = search.trim().toLowerCase()
  const all = [...groups.values()]
  return needle === '' ? all : all.filter((group) => group.owner.toLowerCase().includes(needle))
}
