// What a task card keeps around `tasksList`: the input row (new task or the row being edited),
// the row menu and the delete confirmation. The card says what adding, editing and deleting do
// and where the menu goes; a failed call ends the busy state and changes nothing else.
import { computed, ref } from 'vue'
import { TASK_ADDED, TASK_DELETED, TASK_UPDATED } from '@/session/texts'
import { toast } from '@/composables/toast'
import { sameTaskId, type TaskRecord } from '@/tasks/types'

export type TaskId = number | string

export interface MenuPosition {
  top: number
  left: number
}

export interface TaskEditingActions {
  /** Where the tasks come from (for the text of the row to edit). */
  tasks(): readonly TaskRecord[]
  add(context: string): Promise<void>
  edit(id: TaskId, context: string): Promise<void>
  remove(id: TaskId): Promise<void>
  /** The menu's place for the pressed menu button. */
  menuAt(button: HTMLElement): MenuPosition
  /** Writes the console line of a failed call. */
  failed(what: 'adding' | 'editing' | 'deleting', error: unknown): void
}

export function useTaskEditing(actions: TaskEditingActions) {
  const formVisible = ref(false)
  const editingId = ref<TaskId | null>(null)
  const text = ref('')
  const saving = ref(false)
  const openMenuFor = ref<TaskId | null>(null)
  const menuPos = ref<MenuPosition>({ top: 0, left: 0 })
  /** The task the delete confirmation asks about. */
  const confirmingId = ref<TaskId | null>(null)
  /** The task whose delete request runs. */
  const deletingId = ref<TaskId | null>(null)

  const editing = computed(() => editingId.value !== null)

  function closeForm() {
    formVisible.value = false
    editingId.value = null
    text.value = ''
  }

  async function save() {
    const context = text.value.trim()
    if (context === '' || saving.value) return
    saving.value = true
    const id = editingId.value
    try {
      if (id !== null) {
        await actions.edit(id, context)
        toast.success(TASK_UPDATED)
      } else {
        await actions.add(context)
        toast.success(TASK_ADDED)
      }
      closeForm()
    } catch (error) {
      actions.failed(id !== null ? 'editing' : 'adding', error)
    } finally {
      saving.value = false
    }
  }

  async function confirmDelete() {
    const id = confirmingId.value
    if (id === null || deletingId.value !== null) return
    deletingId.value = id
    try {
      await actions.remove(id)
      confirmingId.value = null
      toast.success(TASK_DELETED)
    } catch (error) {
      actions.failed('deleting', error)
    } finally {
      deletingId.value = null
    }
  }

  /** The props of `tasksList` this state drives. */
  const listProps = computed(() => ({
    formVisible: formVisible.value,
    editEnabled: editing.value,
    isSaving: saving.value,
    editingId: editingId.value,
    openMenuFor: openMenuFor.value,
    menuPos: menuPos.value,
    task: text.value,
    deletingId: deletingId.value,
  }))

  /** The events of `tasksList` this state answers. */
  const listEvents = {
    'update:task': (value: string) => (text.value = value),
    add: () => void save(),
    enableForm: () => {
      editingId.value = null
      text.value = ''
      formVisible.value = true
    },
    hideForm: closeForm,
    handleCancel: closeForm,
    openTaskMenu: (id: TaskId, event: MouseEvent) => {
      const button = event.currentTarget instanceof HTMLElement ? event.currentTarget : (event.target as HTMLElement | null)
      if (button) menuPos.value = actions.menuAt(button)
      openMenuFor.value = id
    },
    closeTaskMenu: () => (openMenuFor.value = null),
    edit: (id: TaskId) => {
      const task = actions.tasks().find((entry) => sameTaskId(entry.id, id))
      formVisible.value = false
      editingId.value = id
      text.value = task?.context ?? ''
    },
    remove: (id: TaskId) => (confirmingId.value = id),
  }

  return {
    editing,
    confirmingId,
    deletingId,
    listProps,
    listEvents,
    confirmDelete,
    cancelDelete: () => {
      if (deletingId.value === null) confirmingId.value = null
    },
  }
}

/** The plan phase's menu: 6 px below the button at its left edge, kept 176 + 4 px from the right. */
export function menuBelowButton(button: HTMLElement): MenuPosition {
  const MENU_WIDTH = 176
  const rect = button.getBoundingClientRect()
  return {
    top: rect.bottom + 6 + window.scrollY,
    left: Math.min(rect.left, window.innerWidth - MENU_WIDTH - 4) + window.scrollX,
  }
}

/** The attack phase's menu: at the bottom left of the button, in page coordinates. */
export function menuAtButtonCorner(button: HTMLElement): MenuPosition {
  const rect = button.getBoundingClientRect()
  return { top: rect.bottom + window.scrollY, left: rect.left + window.scrollX }
}

export type TaskEditing = ReturnType<typeof useTaskEditing>
