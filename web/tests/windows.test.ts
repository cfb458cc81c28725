import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { FakeNative } from './support/fakeNative'
import { installFakeShell, type FakeShell } from './support/fakeShell'
import { ZOOM_PRESETS, openMainWindow, openMiniWindow, zoomForScreenWidth } from '@/windows/windows'
import { TRAY_ID, TRAY_MENU, createTray } from '@/windows/tray'

let native: FakeNative
let shell: FakeShell
beforeEach(() => {
  native = new FakeNative().install('main')
  shell = installFakeShell(native)
  vi.spyOn(console, 'log').mockImplementation(() => {})
})
afterEach(() => FakeNative.uninstall())

describe('zoomForScreenWidth', () => {
  it.each([
    [0, 'XGA', 1],
    [800, 'XGA', 1],
    [1024, 'XGA', 1],
    [1279, 'XGA', 1],
    [1280, 'WXGA', 1.04],
    [1440, 'WXGA+', 1.17],
    [1600, 'HD+', 1.17],
    [1680, 'WSXGA+', 1.37],
    [1920, 'Full HD', 1.41],
    [2560, 'QHD', 1.88],
    [3200, '3K', 2.11],
    [3439, '3K', 2.11],
    [3440, 'UWQHD', 1.88],
    [3839, 'UWQHD', 1.88],
    [3840, '4K UHD', 2.81],
    [7680, '4K UHD', 2.81],
    [Number.NaN, 'XGA', 1],
  ])('%d px gives %s (zoom %d)', (width, name, zoom) => {
    expect(zoomForScreenWidth(width)).toMatchObject({ name, zoom })
  })

  it('answers a copy, so a caller cannot change the presets', () => {
    zoomForScreenWidth(1920).zoom = 9
    expect(ZOOM_PRESETS.find((p) => p.name === 'Full HD')!.zoom).toBe(1.41)
  })
})

describe('openMainWindow', () => {
  it('shows the hidden main window and hides mini, which keeps running', async () => {
    shell.windows.set('mini', { visible: true, maximized: false })
    await openMainWindow()
    expect(shell.windows.get('main')!.visible).toBe(true)
    expect(shell.windows.get('mini')).toEqual({ visible: false, maximized: false })
  })

  it('creates main on / when it is gone', async () => {
    shell.windows.delete('main')
    await openMainWindow()
    const created = native.callsOf('plugin:webview|create_webview_window')[0]!.args
    expect(created).toMatchObject({ label: 'main', options: { url: '/', title: 'Tarnwell by Halvorn', width: 1024, height: 768, decorations: false, resizable: false, visible: true, center: true } })
    expect(shell.windows.get('main')!.visible).toBe(true)
  })
})

describe('openMiniWindow', () => {
  it('opened twice leaves exactly one mini window, on the second session id', async () => {
    await openMiniWindow(41)
    await openMiniWindow('a b/42')
    expect([...shell.windows.keys()].filter((l) => l === 'mini')).toHaveLength(1)
    expect(shell.windows.get('mini')!.url).toBe('/mini/a%20b%2F42')
    expect(shell.windows.get('main')!.visible).toBe(false)
    const options = native.callsOf('plugin:webview|create_webview_window').at(-1)!.args.options
    expect(options).toMatchObject({ title: 'Mini Player', width: 336, height: 155, x: 40, y: 40, alwaysOnTop: true, resizable: false, maximizable: false })
  })

  it('with no primary monitor hides main and opens nothing', async () => {
    shell.monitor = null
    shell.windows.get('main')!.visible = true
    await openMiniWindow(1)
    expect(shell.windows.has('mini')).toBe(false)
    expect(shell.windows.get('main')!.visible).toBe(false)
  })
})

describe('createTray', () => {
  it('creates one icon with the menu in order; a second call creates nothing', async () => {
    const signOut = vi.fn()
    const first = await createTray({ signOut })
    const second = await createTray({ signOut })
    expect(first?.id).toBe(TRAY_ID)
    expect(second?.id).toBe(TRAY_ID)
    const created = native.callsOf('plugin:tray|new')
    expect(created).toHaveLength(1)
    expect(created[0]!.args).toMatchObject({ id: 'main-tray', tooltip: 'TarnwellApp', useDefaultIcon: true })
    expect((created[0]!.args.menu as { id: string }[]).map((i) => i.id)).toEqual(TRAY_MENU.map((i) => i.id))
    expect(console.log).toHaveBeenCalledWith('Initializing system tray for linux')
    expect(console.log).toHaveBeenCalledWith('System tray initialized successfully on linux')
  })

  it('answers the icon another window created a moment earlier', async () => {
    native.handle('plugin:tray|get_by_id', (a) => native.callsOf('plugin:tray|get_by_id').length > 1 && shell.trays.has(String(a.id)))
    shell.trays.add(TRAY_ID)
    expect((await createTray({ signOut: vi.fn() }))?.id).toBe(TRAY_ID)
  })

  it('runs its own actions for "Log out" and "Exit"', async () => {
    const signOut = vi.fn()
    await createTray({ signOut })
    native.nativeEmit('tray://menu', { trayId: TRAY_ID, itemId: 'about' })
    native.nativeEmit('tray://menu', { trayId: TRAY_ID, itemId: 'logout' })
    expect(signOut).toHaveBeenCalledTimes(1)
    native.nativeEmit('tray://menu', { trayId: TRAY_ID, itemId: 'exit' })
    await vi.waitFor(() => expect(shell.exitCodes).toEqual([0]))
    expect(shell.trays.has(TRAY_ID)).toBe(false)
  })

  it('a failure is written to the console and answers null', async () => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => {})
    native.handle('plugin:tray|new', () => {
      throw new Error('no tray host')
    })
    await expect(createTray({ signOut: vi.fn() })).resolves.toBeNull()
    expect(error).toHaveBeenCalledWith('Failed to initialize system tray:', expect.objectContaining({ message: 'no tray host' }))
  })
})
