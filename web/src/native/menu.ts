// The app menu (the platform service "menu"): the items of the application's menu, from the same
// table the desktop's menu is built from, and choosing one, which takes the native menu road
// (About, Check for Updates and Clear Cache come back as their `menu-*` events).
import { invokeRaw } from './bridge'

export const MENU_OPS = {
  items: 'plugin:menu|items',
  activate: 'plugin:menu|activate',
} as const

export type AppMenuItem = { id: string; text: string; shortcut?: string } | { separator: true }

export interface AppSubmenu {
  title: string
  items: AppMenuItem[]
}

/** The app menu's submenus in order. */
export async function appMenu(): Promise<AppSubmenu[]> {
  return (await invokeRaw(MENU_OPS.items, {})) as AppSubmenu[]
}

/** Chooses the item with this id. */
export async function activateMenuItem(id: string): Promise<void> {
  await invokeRaw(MENU_OPS.activate, { id })
}
