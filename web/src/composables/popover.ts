// A popover's closing rules: a press outside its root element or the Escape key closes it. The
// document listens only while it is open.
import { onBeforeUnmount, watch, type Ref } from 'vue'

export function closeOnOutsideOrEscape(open: Ref<boolean>, root: Ref<HTMLElement | null>, onEscape?: () => void): void {
  const onPointer = (event: MouseEvent) => {
    if (root.value && !root.value.contains(event.target as Node)) open.value = false
  }
  const onKey = (event: KeyboardEvent) => {
    if (event.key !== 'Escape') return
    open.value = false
    onEscape?.()
  }
  const stop = () => {
    document.removeEventListener('mousedown', onPointer)
    document.removeEventListener('keydown', onKey)
  }
  watch(open, (isOpen) => {
    if (!isOpen) return stop()
    document.addEventListener('mousedown', onPointer)
    document.addEventListener('keydown', onKey)
  })
  onBeforeUnmount(stop)
}
