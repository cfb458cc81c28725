// The signed-in user's own task list, newest first.
import { defineStore } from 'pinia'
import { ref } from 'vue'
import { deleteTask, getTasks, postTask, postTasksBulk, putTask } from '@/api/endpoints'
import { applyTaskUpdate, mergeBulk, sameTaskId, type BulkItem, type TaskRecord } from '@/tasks/types'
import { useSessionTaskStore } from './sessionTaskStore'

export interface TaskUpdate {
  is_completed?: boolean | null
  context?: string | null
}

export const useTaskStore = defineStore('taskStore', () => {
  const tasks = ref<TaskRecord[]>([])

  async function fetch(): Promise<TaskRecord[]> {
    const reply = await getTasks()
    const data = Array.isArray(reply?.data) ? (reply.data as TaskRecord[]) : []
    tasks.value = data
    return data
  }

  /** Adds a task; one that names a session goes to the session's list of the user. */
  async function save(body: { context?: string; session_id?: number | string } = {}): Promise<true> {
    const reply = await postTask(body)
    const created = reply?.data as TaskRecord | undefined
    if (created && typeof created === 'object') {
      if (body.session_id !== undefined && body.session_id !== null) {
        const sessionTasks = useSessionTaskStore()
        sessionTasks.userTasks = [created, ...sessionTasks.userTasks]
      } else {
        tasks.value = [created, ...tasks.value]
      }
    }
    return true
  }

  async function update(id: number | string, body: TaskUpdate): Promise<true> {
    const sent: { is_completed?: boolean; context?: string } = {}
    if (body.is_completed !== undefined && body.is_completed !== null) sent.is_completed = body.is_completed
    if (body.context !== undefined && body.context !== null) sent.context = body.context
    await putTask(id, sent)
    const apply = (list: TaskRecord[]) => list.map((task) => (sameTaskId(task.id, id) ? applyTaskUpdate(task, body) : task))
    tasks.value = apply(tasks.value)
    // The same task in the session's list of the user (ticked or edited during the attack phase).
    const sessionTasks = useSessionTaskStore()
    sessionTasks.userTasks = apply(sessionTasks.userTasks)
    return true
  }

  async function destroy(id: number | string): Promise<true> {
    await deleteTask(id)
    tasks.value = tasks.value.filter((task) => !sameTaskId(task.id, id))
    return true
  }

  /**
   * Imports tasks from an outside source. During a session's attack phase (`onAttack`) they also
   * join that session (`sessionId`, the session of the page) and its list of the user's tasks.
   */
  async function bulkStore(items: BulkItem[], onAttack = false, sessionId?: number | string): Promise<true> {
    const body: { tasks: BulkItem[]; session_id?: number | string } = { tasks: items }
    if (onAttack && sessionId !== undefined) body.session_id = sessionId
    const reply = await postTasksBulk(body)
    const returned = Array.isArray(reply?.data) ? (reply.data as TaskRecord[]) : []
    tasks.value = mergeBulk(tasks.value, returned)
    if (onAttack) {
      const sessionTasks = useSessionTaskStore()
      sessionTasks.userTasks = mergeBulk(sessionTasks.userTasks, returned)
    }
    return true
  }

  return { tasks, fetch, save, update, destroy, bulkStore }
})
