// A popover's closing rules: a press outside its root element or the Escape key closes it. Both
// are listened to only while it is open.
import { onBeforeUnmount, watch, type Ref } from 'vue'
import { listenToKeysWhile } from './keys'

export function closeOnOutsideOrEscape(open: Ref<boolean>, root: Ref<HTMLElement | null>, onEscape?: () => void): void {
  const onPointer = (event: MouseEvent) => {
    if (root.value && !root.value.contains(event.target as Node)) open.value = false
  }
  const stop = () => document.removeEventListener('mousedown', onPointer)
  watch(open, (isOpen) => {
    if (!isOpen) return stop()
    document.addEventListener('mousedown', onPointer)
  })
  onBeforeUnmount(stop)
  listenToKeysWhile(open, (event) => {
    if (event.key !== 'Escape') return
    open.value = false
    onEscape?.()
  })
}
