// Toasts of one window: short messages in a corner of the page (bottom-right, or top-right
// while the celebration page is open), each gone after a few seconds.
import { reactive, readonly } from 'vue'

export type ToastKind = 'success' | 'error' | 'info' | 'warning'

export interface Toast {
  id: number
  kind: ToastKind
  message: string
}

export const TOAST_DURATION_MS = 4_000

const list = reactive<Toast[]>([])
let nextId = 1

function push(kind: ToastKind, message: string, duration = TOAST_DURATION_MS): number {
  const id = nextId++
  list.push({ id, kind, message })
  setTimeout(() => dismissToast(id), duration)
  return id
}

export function dismissToast(id: number): void {
  const index = list.findIndex((entry) => entry.id === id)
  if (index >= 0) list.splice(index, 1)
}

export const toast = {
  success: (message: string) => push('success', message),
  error: (message: string) => push('error', message),
  info: (message: string) => push('info', message),
  warning: (message: string) => push('warning', message),
}

/** The toasts on show, oldest first. */
export const toasts = readonly(list)

/** Removes every toast (tests). */
export function clearToasts(): void {
  list.splice(0, list.length)
}
