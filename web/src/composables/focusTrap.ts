// Keyboard focus of a modal dialog or panel. While it is open, Tab and Shift+Tab go round its own
// controls only (the page under the backdrop and the title bar stay out of reach unless named as
// `alsoReachable`), focus that lands outside is brought back, and when it closes the control that
// opened it gets the focus again. Modals opened over one another stack: only the top one holds
// the focus, and closing it hands the keyboard back to the one below.
import { nextTick, onBeforeUnmount, watch, type Ref, type WatchSource } from 'vue'
import { listenToKeysWhile } from './keys'

const TABBABLE = [
  'a[href]',
  'button:not([disabled])',
  'input:not([disabled]):not([type="hidden"])',
  'select:not([disabled])',
  'textarea:not([disabled])',
  'summary',
  '[tabindex]',
  '[contenteditable]:not([contenteditable="false"])',
].join(',')

interface Trap {
  /** The modal's own box. */
  box: () => HTMLElement | null
  /** Where Tab may go: the box and what else stays reachable. */
  regions: () => HTMLElement[]
}

const traps: Trap[] = []

/** Whether `element` is the modal on top (keys like Escape belong to that one alone). */
export function isTopModal(element: HTMLElement | null): boolean {
  const top = traps[traps.length - 1]
  return element !== null && top !== undefined && top.box() === element
}

function visible(element: HTMLElement): boolean {
  return element.getClientRects().length > 0 && getComputedStyle(element).visibility !== 'hidden'
}

/** The controls Tab stops at inside `regions`, in document order; a radio group is one stop. */
function tabStops(regions: HTMLElement[]): HTMLElement[] {
  const found = regions.flatMap((region) => [...region.querySelectorAll<HTMLElement>(TABBABLE)])
  found.sort((a, b) => (a.compareDocumentPosition(b) & Node.DOCUMENT_POSITION_FOLLOWING ? -1 : 1))
  const stops = found.filter((element) => element.tabIndex >= 0 && !element.closest('[inert]') && visible(element))
  return stops.filter((element) => {
    if (!(element instanceof HTMLInputElement) || element.type !== 'radio' || element.name === '') return true
    const group = stops.filter((other) => other instanceof HTMLInputElement && other.type === 'radio' && other.name === element.name)
    const checked = group.find((other) => (other as HTMLInputElement).checked)
    return element === (checked ?? group[0])
  })
}

function inside(regions: HTMLElement[], node: unknown): boolean {
  return node instanceof Node && regions.some((region) => region.contains(node))
}

function follows(a: Node, b: Node): boolean {
  return (a.compareDocumentPosition(b) & Node.DOCUMENT_POSITION_FOLLOWING) !== 0
}

// Listened to as the event bubbles: a control that moves the focus on Tab itself (a popover)
// prevents the default and is left to it.
function onKeydown(event: KeyboardEvent) {
  const top = traps[traps.length - 1]
  if (!top || event.key !== 'Tab' || event.defaultPrevented) return
  const regions = top.regions()
  if (regions.length === 0) return
  event.preventDefault()
  const stops = tabStops(regions)
  if (stops.length === 0) {
    regions[0]!.focus()
    return
  }
  const active = document.activeElement
  const back = event.shiftKey
  let next: HTMLElement | undefined
  if (active instanceof HTMLElement && inside(regions, active)) {
    // The next stop after the focused element in document order (it need not be a stop itself).
    next = back ? [...stops].reverse().find((stop) => follows(stop, active)) : stops.find((stop) => follows(active, stop))
  }
  // WebKit draws no focus ring for a focus moved by script unless asked to.
  ;(next ?? (back ? stops[stops.length - 1]! : stops[0]!)).focus({ focusVisible: true } as FocusOptions)
}

function onFocusIn(event: FocusEvent) {
  const top = traps[traps.length - 1]
  if (!top) return
  const regions = top.regions()
  if (regions.length === 0 || inside(regions, event.target)) return
  const back = event.relatedTarget instanceof HTMLElement && inside(regions, event.relatedTarget) ? event.relatedTarget : regions[0]!
  back.focus()
}

function push(trap: Trap) {
  if (traps.length === 0) {
    document.addEventListener('keydown', onKeydown)
    document.addEventListener('focusin', onFocusIn, true)
  }
  traps.push(trap)
}

function pull(trap: Trap) {
  const at = traps.indexOf(trap)
  if (at >= 0) traps.splice(at, 1)
  if (traps.length === 0) {
    document.removeEventListener('keydown', onKeydown)
    document.removeEventListener('focusin', onFocusIn, true)
  }
}

/**
 * Holds the keyboard inside `container` while `open` is true. The container itself should take
 * `tabindex="-1"`: it gets the focus on opening unless something inside already took it.
 */
export function useFocusTrap(
  open: WatchSource<boolean>,
  container: Ref<HTMLElement | null>,
  alsoReachable: () => (Element | null)[] = () => [],
): void {
  let opener: HTMLElement | null = null
  const trap: Trap = {
    box: () => container.value,
    regions: () => [container.value, ...alsoReachable()].filter((region): region is HTMLElement => region instanceof HTMLElement),
  }

  function release() {
    if (!traps.includes(trap)) return
    pull(trap)
    const focus = document.activeElement
    const lost = !focus || focus === document.body || !focus.isConnected || (container.value?.contains(focus) ?? false)
    if (lost && opener?.isConnected) opener.focus()
    opener = null
  }

  watch(
    open,
    async (on) => {
      if (typeof document === 'undefined') return
      if (!on) {
        release()
        return
      }
      if (traps.includes(trap)) return
      opener = document.activeElement instanceof HTMLElement && document.activeElement !== document.body ? document.activeElement : null
      push(trap)
      await nextTick()
      const box = container.value
      if (box && !box.contains(document.activeElement)) box.focus()
    },
    { immediate: true },
  )
  onBeforeUnmount(release)
}

/**
 * A modal dialog's keyboard: the focus held inside `box` while `open` (see useFocusTrap), and
 * Escape calling `onEscape` while it is the modal on top, so one press closes one dialog.
 */
export function useModalKeys(open: WatchSource<boolean>, box: Ref<HTMLElement | null>, onEscape: () => void): void {
  useFocusTrap(open, box)
  listenToKeysWhile(open, (event) => {
    if (event.key === 'Escape' && isTopModal(box.value)) onEscape()
  })
}
