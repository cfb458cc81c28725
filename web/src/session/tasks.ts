// Helpers of the focus session page's task cards: the ids of the tasks added during the attack
// phase on this machine (only those may be deleted there), and the team's tasks by owner.
import type { TaskRecord } from '@/tasks/types'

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

/** Team tasks grouped by owner, owners in order of first appearance. */
export interface OwnerGroup {
  owner: string
  avatar: string | null
  tasks: TaskRecord[]
}

export function groupByOwner(tasks: readonly TaskRecord[], search = ''): OwnerGroup[] {
  const groups = new Map<string, OwnerGroup>()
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
