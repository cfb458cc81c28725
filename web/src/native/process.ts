// Process control (the platform service "process").
import { invokeRaw } from './bridge'

export const PROCESS_OPS = {
  exit: 'plugin:process|exit',
  restart: 'plugin:process|restart',
} as const

/** Ends the application with the exit code. */
export async function exitProcess(code = 0): Promise<void> {
  await invokeRaw(PROCESS_OPS.exit, { code })
}

/** Starts the application again (the installed release) and ends this process. */
export async function relaunch(): Promise<void> {
  await invokeRaw(PROCESS_OPS.restart, {})
}
