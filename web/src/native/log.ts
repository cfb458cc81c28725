// Page log helpers: one record each through the native logger, which writes it with the target
// "webview:" followed by the location given here, to the same places as the native log.
import { invokeRaw } from './bridge'

export const LOG_OP = 'plugin:log|log'

export type LogLevel = 'info' | 'warn' | 'error'

/** "file:line" of the caller of a log helper, taken from the stack; "" when unknown. */
export function callerLocation(depth = 3): string {
  const stack = new Error().stack ?? ''
  const lines = stack.split('\n').filter((line) => /\d+:\d+\)?\s*$/.test(line))
  const line = lines[depth - 1] ?? ''
  const match = /([^\s()@]+):(\d+):\d+\)?\s*$/.exec(line)
  if (!match) return ''
  const file = match[1]!.replace(/^.*?:\/\/[^/]*/, '').replace(/\?.*$/, '')
  return `${file}:${match[2]}`
}

async function write(level: LogLevel, message: string, location: string): Promise<void> {
  try {
    await invokeRaw(LOG_OP, { level, message, location })
  } catch (error) {
    // Logging never breaks the page; the console still has it.
    console.warn('log record not delivered:', message, error)
  }
}

export function logInfo(message: string, location = callerLocation()): Promise<void> {
  return write('info', message, location)
}

export function logWarn(message: string, location = callerLocation()): Promise<void> {
  return write('warn', message, location)
}

export function logError(message: string, location = callerLocation()): Promise<void> {
  return write('error', message, location)
}
