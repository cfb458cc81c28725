// The tray icon (the platform service "tray"). The pages create it with its menu; a chosen item
// goes to the native menu handler and, as the event `tray://menu`, to the window that created it.
import { invokeRaw, listenRaw, type Unlisten } from './bridge'

export const TRAY_OPS = {
  getById: 'plugin:tray|get_by_id',
  create: 'plugin:tray|new',
  remove: 'plugin:tray|remove_by_id',
} as const

export const TRAY_MENU_EVENT = 'tray://menu'
export const TRAY_DOUBLE_CLICK_EVENT = 'tray://double-click'

export type TrayMenuItem = { id: string; text: string } | { id: string; separator: true }

export interface TrayOptions {
  id: string
  tooltip: string
  /** Use the application's default window icon (when it has one). */
  useDefaultIcon: boolean
  menu: TrayMenuItem[]
}

export interface TrayMenuPayload {
  trayId: string
  itemId: string
}

export class TrayIcon {
  constructor(readonly id: string) {}

  /** The tray icon with this id when this process has one. */
  static async getById(id: string): Promise<TrayIcon | null> {
    return (await invokeRaw(TRAY_OPS.getById, { id })) === true ? new TrayIcon(id) : null
  }

  static async create(options: TrayOptions): Promise<TrayIcon> {
    await invokeRaw(TRAY_OPS.create, { ...options })
    return new TrayIcon(options.id)
  }

  /** Removes the icon; later getById calls find none. */
  async remove(): Promise<void> {
    await invokeRaw(TRAY_OPS.remove, { id: this.id })
  }

  /** Items chosen in this icon's menu (delivered to the window that created it). */
  onMenuItem(handler: (itemId: string) => void): Promise<Unlisten> {
    return listenRaw<TrayMenuPayload>(TRAY_MENU_EVENT, (payload) => {
      if (payload && payload.trayId === this.id) handler(payload.itemId)
    })
  }

  /** Double clicks on the icon, where the platform reports them. */
  onDoubleClick(handler: () => void): Promise<Unlisten> {
    return listenRaw<{ trayId: string }>(TRAY_DOUBLE_CLICK_EVENT, (payload) => {
      if (payload && payload.trayId === this.id) handler()
    })
  }
}
