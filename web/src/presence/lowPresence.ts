// The low-presence alert: a desktop notification and a toast.
import { invoke, logInfo } from '@/native'
import { toast } from '@/composables/toast'
import { LOW_PRESENCE } from '@/session/texts'

export const LOW_PRESENCE_TOAST_MS = 5_000

/** Resolves true once the notification went out (the cool-down then starts). */
export async function raiseLowPresenceAlert(values: number[]): Promise<boolean> {
  void logInfo(`Low presence detected: ${values.join(', ')}`)
  try {
    await invoke('send_notification', { title: LOW_PRESENCE.title, body: LOW_PRESENCE.body })
  } catch (error) {
    console.error('[presence] low-presence notification failed:', error)
    return false
  }
  toast.warning(LOW_PRESENCE.toast, LOW_PRESENCE_TOAST_MS)
  return true
}
