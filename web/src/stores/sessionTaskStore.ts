// The tasks of one session: the signed-in user's and every participant's.
import { defineStore } from 'pinia'
import { ref } from 'vue'
import { deleteTask, getSessionTasks, postSessionTasks, type Envelope } from '@/api/endpoints'
import { applyTaskUpdate, sameTaskId, type TaskRecord } from '@/tasks/types'

export const useSessionTaskStore = defineStore('sessionTaskStore', () => {
  const userTasks = ref<TaskRecord[]>([])
  const sessionTask = ref<TaskRecord[]>([])

  async function fetch(sessionId: number | string, scope: 'user' | 'session' = 'user'): Promise<TaskRecord[]> {
    const reply = await getSessionTasks(sessionId, scope)
    const data = Array.isArray(reply?.data) ? (reply.data as TaskRecord[]) : []
    if (scope === 'user') userTasks.value = data
    else sessionTask.value = data
    return data
  }

  function save(sessionId: number | string, taskIds: (number | string)[]): Promise<Envelope> {
    return postSessionTasks(sessionId, taskIds)
  }

  async function destroy(taskId: number | string): Promise<true> {
    await deleteTask(taskId)
    userTasks.value = userTasks.value.filter((task) => !sameTaskId(task.id, taskId))
    return true
  }

  /** A task's completion as the backend or the mini window reported it, in both lists. */
  function setCompleted(taskId: unknown, isCompleted: boolean): void {
    const apply = (list: TaskRecord[]) => list.map((task) => (sameTaskId(task.id, taskId) ? applyTaskUpdate(task, { is_completed: isCompleted }) : task))
    userTasks.value = apply(userTasks.value)
    sessionTask.value = apply(sessionTask.value)
  }

  return { userTasks, sessionTask, fetch, save, destroy, setCompleted }
})
