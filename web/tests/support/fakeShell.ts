// The platform side of the fake shell: windows, tray, updater, process, app information and the
// site-blocking stops, on top of FakeNative. Tests change `shell` fields to script the shell.
import type { FakeNative } from './fakeNative'
import type { Monitor } from '@/native'

export interface FakeRelease {
  rid: number
  version: string
  currentVersion: string
  date: string | null
  body: string | null
  rawJson: Record<string, unknown>
}

export const release = (version = '1.4.0', rid = 7): FakeRelease => ({
  rid,
  version,
  currentVersion: '1.3.8',
  date: '2026-03-01T10:00:00Z',
  body: 'Fixes',
  rawJson: {},
})

export interface FakeShell {
  /** Open windows by label, with their visibility. */
  windows: Map<string, { visible: boolean; maximized: boolean; url?: string }>
  trays: Set<string>
  monitor: Monitor | null
  /** Answer of plugin:updater|check: a release, null, or an Error to reject with. */
  feed: FakeRelease | null | Error
  /** What download_and_install does: the progress events it sends, then resolve or reject. */
  download: { events: Record<string, unknown>[]; fail?: string }
  restarted: number
  exitCodes: number[]
}

export function installFakeShell(native: FakeNative, seed: Partial<FakeShell> = {}): FakeShell {
  const shell: FakeShell = {
    windows: new Map([
      ['updater', { visible: true, maximized: false }],
      ['main', { visible: false, maximized: false }],
    ]),
    trays: new Set(),
    monitor: { name: 'screen', size: { width: 1920, height: 1080 }, position: { x: 0, y: 0 }, scaleFactor: 1 },
    feed: null,
    download: { events: [] },
    restarted: 0,
    exitCodes: [],
    ...seed,
  }
  // Events reach open windows only, as in the shell.
  native.openWindows = () => shell.windows.keys()
  const target = (args: Record<string, unknown>, caller?: string) => {
    const label = args.label === undefined || args.label === null ? String(caller) : String(args.label)
    const win = shell.windows.get(label)
    if (!win) throw new Error(`window not found: ${label}`)
    return win
  }
  native
    .handle('plugin:window|get_all_windows', () => [...shell.windows.keys()])
    .handle('plugin:window|show', (a, l) => void (target(a, l).visible = true))
    .handle('plugin:window|hide', (a, l) => void (target(a, l).visible = false))
    .handle('plugin:window|set_focus', (a, l) => void target(a, l))
    .handle('plugin:window|close', (a, l) => {
      target(a, l)
      shell.windows.delete(a.label === undefined || a.label === null ? l : String(a.label))
    })
    .handle('plugin:window|is_maximized', (a, l) => target(a, l).maximized)
    .handle('plugin:window|maximize', (a, l) => void (target(a, l).maximized = true))
    .handle('plugin:window|unmaximize', (a, l) => void (target(a, l).maximized = false))
    .handle('plugin:window|minimize', (a, l) => void target(a, l))
    .handle('plugin:window|start_dragging', (a, l) => void target(a, l))
    .handle('plugin:webview|set_webview_zoom', (a, l) => void target(a, l))
    .handle('plugin:window|primary_monitor', () => shell.monitor)
    .handle('plugin:webview|create_webview_window', (a) => {
      const label = String(a.label)
      if (shell.windows.has(label)) throw new Error(`a window with the label \`${label}\` already exists`)
      const options = a.options as { url: string; visible?: boolean }
      shell.windows.set(label, { visible: options.visible !== false, maximized: false, url: options.url })
    })
    .handle('plugin:tray|get_by_id', (a) => shell.trays.has(String(a.id)))
    .handle('plugin:tray|new', (a) => {
      if (shell.trays.has(String(a.id))) throw new Error(`a tray icon with the id ${a.id} already exists`)
      shell.trays.add(String(a.id))
    })
    .handle('plugin:tray|remove_by_id', (a) => void shell.trays.delete(String(a.id)))
    .handle('plugin:os|platform', () => 'linux')
    .handle('plugin:log|log', () => null)
    .handle('plugin:app|version', () => '1.3.8')
    .handle('plugin:opener|open_url', () => null)
    .handle('plugin:updater|check', () => {
      if (shell.feed instanceof Error) throw shell.feed
      return shell.feed
    })
    .handle('plugin:updater|download_and_install', (a) => {
      for (const event of shell.download.events) native.nativeEmit('updater://progress', { rid: a.rid, ...event })
      if (shell.download.fail) throw new Error(shell.download.fail)
      return null
    })
    .handle('plugin:process|restart', () => {
      shell.restarted++
      // The process ends here; the call never answers.
      return new Promise(() => {})
    })
    .handle('plugin:process|exit', (a) => void shell.exitCodes.push(Number(a.code)))
    .handle('check_certificate', () => 'OK')
  for (const stop of ['stop_timer', 'stop_pac_server', 'stop_mitm', 'disable_proxy']) native.handle(stop, () => null)
  return shell
}
