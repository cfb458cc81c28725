// Keys for dialogs and panels: the window is listened to only while `active` holds (and never
// after the component is gone), so a closed dialog never answers a key.
import { onBeforeUnmount, watch, type WatchSource } from 'vue'

export function listenToKeysWhile(active: WatchSource<boolean>, onKey: (event: KeyboardEvent) => void): void {
  const stop = () => window.removeEventListener('keydown', onKey)
  watch(
    active,
    (on) => {
      if (typeof window === 'undefined') return
      if (on) window.addEventListener('keydown', onKey)
      else stop()
    },
    { immediate: true },
  )
  onBeforeUnmount(stop)
}
