// Window operations (the platform service "window", plus the web-view operations the pages
// use). Each call names its window by label; the shell checks per calling window whether the
// operation is granted.
import { invokeRaw, windowLabel } from './bridge'

export const WINDOW_OPS = {
  show: 'plugin:window|show',
  hide: 'plugin:window|hide',
  close: 'plugin:window|close',
  setFocus: 'plugin:window|set_focus',
  maximize: 'plugin:window|maximize',
  unmaximize: 'plugin:window|unmaximize',
  minimize: 'plugin:window|minimize',
  isMaximized: 'plugin:window|is_maximized',
  isVisible: 'plugin:window|is_visible',
  setSize: 'plugin:window|set_size',
  innerSize: 'plugin:window|inner_size',
  setFullscreen: 'plugin:window|set_fullscreen',
  startDragging: 'plugin:window|start_dragging',
  theme: 'plugin:window|theme',
  allWindows: 'plugin:window|get_all_windows',
  primaryMonitor: 'plugin:window|primary_monitor',
  create: 'plugin:webview|create_webview_window',
  setZoom: 'plugin:webview|set_webview_zoom',
} as const

export interface LogicalSize {
  width: number
  height: number
}

export interface Monitor {
  name: string | null
  /** Physical pixels. */
  size: LogicalSize
  position: { x: number; y: number }
  scaleFactor: number
}

export interface WindowOptions {
  /** Address inside the application, such as "/mini/42". */
  url: string
  title?: string
  width?: number
  height?: number
  x?: number
  y?: number
  center?: boolean
  visible?: boolean
  decorations?: boolean
  transparent?: boolean
  alwaysOnTop?: boolean
  resizable?: boolean
  maximizable?: boolean
  shadow?: boolean
  focus?: boolean
  skipTaskbar?: boolean
}

export class NativeWindow {
  constructor(readonly label: string) {}

  private call(op: string, extra: Record<string, unknown> = {}): Promise<unknown> {
    return invokeRaw(op, { label: this.label, ...extra })
  }

  async show(): Promise<void> { await this.call(WINDOW_OPS.show) }
  async hide(): Promise<void> { await this.call(WINDOW_OPS.hide) }
  /** Closes the window; resolves once it is destroyed and its label is free again. */
  async close(): Promise<void> { await this.call(WINDOW_OPS.close) }
  async setFocus(): Promise<void> { await this.call(WINDOW_OPS.setFocus) }
  async maximize(): Promise<void> { await this.call(WINDOW_OPS.maximize) }
  async unmaximize(): Promise<void> { await this.call(WINDOW_OPS.unmaximize) }
  async minimize(): Promise<void> { await this.call(WINDOW_OPS.minimize) }
  async startDragging(): Promise<void> { await this.call(WINDOW_OPS.startDragging) }
  async setFullscreen(value: boolean): Promise<void> { await this.call(WINDOW_OPS.setFullscreen, { value }) }
  /** Logical pixels. */
  async setSize(size: LogicalSize): Promise<void> { await this.call(WINDOW_OPS.setSize, { ...size }) }
  async innerSize(): Promise<LogicalSize> { return (await this.call(WINDOW_OPS.innerSize)) as LogicalSize }
  async isMaximized(): Promise<boolean> { return (await this.call(WINDOW_OPS.isMaximized)) as boolean }
  async isVisible(): Promise<boolean> { return (await this.call(WINDOW_OPS.isVisible)) as boolean }
  async theme(): Promise<'light' | 'dark' | null> { return (await this.call(WINDOW_OPS.theme)) as 'light' | 'dark' | null }
  /** Page zoom factor of this window's web view (1 = 100 %). */
  async setZoom(value: number): Promise<void> { await this.call(WINDOW_OPS.setZoom, { value }) }
}

/** The window this page runs in. */
export function currentWindow(): NativeWindow {
  return new NativeWindow(windowLabel())
}

/** A window by label (it may not exist; its operations then reject). */
export function windowByLabel(label: string): NativeWindow {
  return new NativeWindow(label)
}

/** Labels of the open windows. */
export async function allWindows(): Promise<string[]> {
  return (await invokeRaw(WINDOW_OPS.allWindows, {})) as string[]
}

/** Creates a window whose page is `options.url` inside the application. */
export async function createWindow(label: string, options: WindowOptions): Promise<NativeWindow> {
  await invokeRaw(WINDOW_OPS.create, { label, options })
  return new NativeWindow(label)
}

export async function primaryMonitor(): Promise<Monitor | null> {
  return (await invokeRaw(WINDOW_OPS.primaryMonitor, {})) as Monitor | null
}
