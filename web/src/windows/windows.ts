// Window helpers of the pages: show `main`, open the `mini` window for a running session, and
// the page zoom for a maximised window.
import { allWindows, createWindow, primaryMonitor, windowByLabel } from '@/native'

export const MAIN_LABEL = 'main'
export const MINI_LABEL = 'mini'
export const UPDATER_LABEL = 'updater'

export interface ZoomPreset {
  name: string
  width: number
  zoom: number
}

/** Screen-width presets, widest first: the first whose width fits is taken. */
export const ZOOM_PRESETS: readonly ZoomPreset[] = [
  { name: '4K UHD', width: 3840, zoom: 2.81 },
  { name: 'UWQHD', width: 3440, zoom: 1.88 },
  { name: '3K', width: 3072, zoom: 2.11 },
  { name: 'QHD', width: 2560, zoom: 1.88 },
  { name: 'Full HD', width: 1920, zoom: 1.41 },
  { name: 'WSXGA+', width: 1680, zoom: 1.37 },
  { name: 'HD+', width: 1600, zoom: 1.17 },
  { name: 'WXGA+', width: 1440, zoom: 1.17 },
  { name: 'WXGA', width: 1280, zoom: 1.04 },
  { name: 'XGA', width: 1024, zoom: 1 },
]

/** The preset for a screen width: the first (widest) one not wider than it, else "XGA". */
export function zoomForScreenWidth(width: number): ZoomPreset {
  const preset = ZOOM_PRESETS.find((entry) => entry.width <= width) ?? ZOOM_PRESETS[ZOOM_PRESETS.length - 1]!
  return { ...preset }
}

async function windowExists(label: string): Promise<boolean> {
  return (await allWindows()).includes(label)
}

/** Shows `main` (creating it when it is gone) and hides `mini`, which keeps running. */
export async function openMainWindow(): Promise<void> {
  try {
    if (await windowExists(MAIN_LABEL)) {
      await windowByLabel(MAIN_LABEL).show()
    } else {
      await createWindow(MAIN_LABEL, {
        url: '/',
        title: 'Tarnwell by Halvorn',
        width: 1024,
        height: 768,
        decorations: false,
        resizable: false,
        visible: true,
        center: true,
        transparent: true,
        shadow: true,
      })
    }
  } catch (error) {
    console.error('Failed to open the main window:', error)
  }
  try {
    if (await windowExists(MINI_LABEL)) await windowByLabel(MINI_LABEL).hide()
  } catch (error) {
    console.error('Failed to hide the mini window:', error)
  }
}

/**
 * Hides `main` and opens a fresh `mini` window on the session. An earlier `mini` is closed
 * first; with no primary monitor nothing opens (the tray's "Show App" brings `main` back).
 */
export async function openMiniWindow(sessionId: string | number): Promise<void> {
  try {
    const labels = await allWindows()
    if (labels.includes(MAIN_LABEL)) {
      windowByLabel(MAIN_LABEL).hide().catch((error) => console.error('Failed to hide the main window:', error))
    }
    if (labels.includes(MINI_LABEL)) await windowByLabel(MINI_LABEL).close()
    if (!(await primaryMonitor())) return
    await createWindow(MINI_LABEL, {
      url: `/mini/${encodeURIComponent(String(sessionId))}`,
      title: 'Mini Player',
      width: 336,
      height: 155,
      x: 40,
      y: 40,
      resizable: false,
      decorations: false,
      visible: true,
      alwaysOnTop: true,
      maximizable: false,
      transparent: true,
    })
  } catch (error) {
    console.error('Failed to open the mini window:', error)
  }
}
