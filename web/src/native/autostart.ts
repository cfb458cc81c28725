// Launch at login (the platform service "autostart"). The shell registers the application to
// start when the user signs in to the desktop, and removes that entry again.
import { invokeRaw } from './bridge'

export const AUTOSTART_OPS = {
  enable: 'plugin:autostart|enable',
  disable: 'plugin:autostart|disable',
  isEnabled: 'plugin:autostart|is_enabled',
} as const

/** Registers the application to start at login. */
export async function enableAutostart(): Promise<void> {
  await invokeRaw(AUTOSTART_OPS.enable, {})
}

/** Removes the application's start-at-login entry. */
export async function disableAutostart(): Promise<void> {
  await invokeRaw(AUTOSTART_OPS.disable, {})
}

/** True when the application starts at login. */
export async function isAutostartEnabled(): Promise<boolean> {
  return (await invokeRaw(AUTOSTART_OPS.isEnabled, {})) === true
}
