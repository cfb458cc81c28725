// The error shown in place of the page: addresses that match no route and unhandled errors.
import { readonly, ref } from 'vue'

export interface AppError {
  statusCode: number
  statusMessage: string
  message: string
}

const current = ref<AppError | null>(null)

function defaultStatusMessage(code: number): string {
  return code === 404 ? 'Page Not Found' : 'Internal Server Error'
}

/** Reads an error of any shape: its status (500 when it has none), status message and message. */
export function describeError(error: unknown): AppError {
  const source = (error && typeof error === 'object' ? error : {}) as Record<string, unknown>
  const code = [source.statusCode, source.status].find((value) => typeof value === 'number' && Number.isInteger(value) && value >= 100 && value <= 599) as
    | number
    | undefined
  const statusCode = code ?? 500
  const statusMessage = typeof source.statusMessage === 'string' && source.statusMessage ? source.statusMessage : defaultStatusMessage(statusCode)
  const message =
    error instanceof Error ? error.message : typeof source.message === 'string' ? source.message : typeof error === 'string' ? error : ''
  return { statusCode, statusMessage, message }
}

export function showError(error: unknown): void {
  current.value = describeError(error)
}

export function clearError(): void {
  current.value = null
}

export const appError = readonly(current)
