// Small rules of the mini window: its countdown text and ring, and what may start a window drag.

/** MM:SS with whole minutes of at least two digits (90 minutes: "90:00"). */
export function formatMiniCountdown(seconds: unknown): string {
  const value = typeof seconds === 'number' && Number.isFinite(seconds) && seconds > 0 ? Math.floor(seconds) : 0
  return `${String(Math.floor(value / 60)).padStart(2, '0')}:${String(value % 60).padStart(2, '0')}`
}

/** The ring's share: remaining / duration clamped to 0..1; full without a known duration. */
export function ringFraction(remaining: number, durationSeconds: number): number {
  if (!(durationSeconds > 0)) return 1
  return Math.min(1, Math.max(0, remaining / durationSeconds))
}

const NO_DRAG = 'button, input, textarea, select, a, [role="button"], [role="tab"], [contenteditable=""], [contenteditable="true"]'

/** Whether a mouse press starts moving the window. */
export function startsDrag(event: Pick<MouseEvent, 'button' | 'detail' | 'target'>): boolean {
  if (event.button !== 0 || event.detail >= 2) return false
  const target = event.target as Element | null
  if (!target || typeof target.closest !== 'function') return true
  if (target.closest(NO_DRAG)) return false
  return !(target as HTMLElement).isContentEditable
}

/** Keys that would reload the page. */
export const isReloadKey = (event: Pick<KeyboardEvent, 'key' | 'ctrlKey'>): boolean =>
  event.key === 'F5' || (event.ctrlKey && (event.key === 'r' || event.key === 'R'))

/** The context menu stays only inside inputs and text areas. */
export function keepsContextMenu(target: EventTarget | null): boolean {
  const element = target as Element | null
  return !!element && typeof element.closest === 'function' && !!element.closest('input, textarea')
}
