// The tray icon of the process, created by the first window that starts up. Its "Log out" and
// "Exit" items also run their own actions in that window; every item reaches the native menu
// handler as well (show, about, updates, cache clearing, sign-out event, exit).
import { TrayIcon, currentWindow, exitProcess, platform, type TrayMenuItem } from '@/native'

export const TRAY_ID = 'main-tray'
export const TRAY_TOOLTIP = 'TarnwellApp'

export const TRAY_MENU: readonly TrayMenuItem[] = [
  { id: 'show_app', text: 'Show App' },
  { id: 'separator-0', separator: true },
  { id: 'about', text: 'About' },
  { id: 'check_updates', text: 'Check for Updates' },
  { id: 'clear_cache', text: 'Clear Cache' },
  { id: 'separator-1', separator: true },
  { id: 'logout', text: 'Log out' },
  { id: 'exit', text: 'Exit' },
]

export interface TrayActions {
  /** The "Log out" item's own action. */
  signOut: () => unknown
}

/** Removes the tray icon and ends the process with code 0. */
export async function exitFromTray(tray: TrayIcon): Promise<void> {
  try {
    await tray.remove()
    await exitProcess(0)
  } catch (error) {
    console.error('Exit failed:', error)
  }
}

/**
 * Creates the tray icon once per process and answers it; a later call (from this or another
 * window) finds the existing one by id. Answers null after a failure, which start-up survives.
 */
export async function createTray(actions: TrayActions): Promise<TrayIcon | null> {
  try {
    const existing = await TrayIcon.getById(TRAY_ID)
    if (existing) return existing
    const os = await platform().catch(() => 'unknown')
    console.log(`Initializing system tray for ${os}`)
    let tray: TrayIcon
    try {
      tray = await TrayIcon.create({ id: TRAY_ID, tooltip: TRAY_TOOLTIP, useDefaultIcon: true, menu: [...TRAY_MENU] })
    } catch (error) {
      // Another window may have created it a moment ago; the native side keeps one per id.
      const raced = await TrayIcon.getById(TRAY_ID).catch(() => null)
      if (raced) return raced
      throw error
    }
    await tray.onMenuItem((itemId) => {
      if (itemId === 'logout') Promise.resolve(actions.signOut()).catch((error) => console.error('Log out failed:', error))
      else if (itemId === 'exit') void exitFromTray(tray)
    })
    await tray.onDoubleClick(() => {
      const own = currentWindow()
      own.show().then(() => own.setFocus()).catch((error) => console.error('Failed to show the window:', error))
    })
    console.log(`System tray initialized successfully on ${os}`)
    return tray
  } catch (error) {
    console.error('Failed to initialize system tray:', error)
    return null
  }
}
