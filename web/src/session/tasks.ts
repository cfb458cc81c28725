// Task lists the focus session page works with: the user's own tasks (plan phase), the user's
// tasks of this session and the whole team's tasks of this session (attack phase).
import { defineStore } from 'pinia'
import { deleteTask, getSessionTasks, getTasks, postSessionTasks, postTask, putTask } from '@/api/endpoints'

export interface TaskRecord {
  id: number | string
  context: string
  is_completed?: boolean
  owner?: string
  avatar?: string | null
  [field: string]: unknown
}

const list = (value: unknown): TaskRecord[] => (Array.isArray(value) ? (value as TaskRecord[]) : [])
const same = (a: unknown, b: unknown) => String(a) === String(b)

export const useSessionPageTasks = defineStore('sessionPageTasks', {
  state: () => ({
    tasks: [] as TaskRecord[],
    userTasks: [] as TaskRecord[],
    sessionTask: [] as TaskRecord[],
  }),
  actions: {
    async fetchOwn() {
      this.tasks = list((await getTasks())?.data)
    },
    async fetchSession(sessionId: number | string, scope: 'user' | 'session') {
      const tasks = list((await getSessionTasks(sessionId, scope))?.data)
      if (scope === 'user') this.userTasks = tasks
      else this.sessionTask = tasks
    },
    /** Adds a task; with a session id it heads the session's own tasks, else the user's list. */
    async add(context: string, sessionId?: number | string): Promise<TaskRecord | undefined> {
      const body: Record<string, unknown> = sessionId === undefined ? { context } : { context, session_id: sessionId }
      const created = (await postTask(body))?.data as TaskRecord | undefined
      if (sessionId !== undefined) {
        if (created) this.userTasks.unshift(created)
      } else {
        await this.fetchOwn()
      }
      return created
    },
    async edit(id: number | string, context: string) {
      await putTask(id, { context })
      for (const task of [...this.tasks, ...this.userTasks]) if (same(task.id, id)) task.context = context
    },
    async tick(id: number | string, isCompleted: boolean) {
      await putTask(id, { is_completed: isCompleted })
      this.setCompleted(id, isCompleted)
    },
    setCompleted(id: unknown, isCompleted: boolean) {
      for (const task of [...this.userTasks, ...this.sessionTask]) if (same(task.id, id)) task.is_completed = isCompleted
    },
    async remove(id: number | string) {
      await deleteTask(id)
      this.tasks = this.tasks.filter((task) => !same(task.id, id))
      this.userTasks = this.userTasks.filter((task) => !same(task.id, id))
    },
    commit(sessionId: number | string, ids: (number | string)[]) {
      return postSessionTasks(sessionId, ids)
    },
  },
})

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
