// The low-presence alert: a desktop notification and a toast.
import { invoke, logInfo, logWarn } from '@/native'
import { toast } from '@/composables/toast'
import { LOW_PRESENCE } from '@/session/texts'

export const LOW_PRESENCE_TOAST_MS = 5_000

/**
 * Tells the user in the app and on the desktop. The toast does not wait for the notification: on
 * a desktop without a notification service the app is the only place the user hears of it.
 */
export async function raiseLowPresenceAlert(values: number[]): Promise<void> {
  void logInfo(`Low presence detected: ${values.join(', ')}`)
  toast.warning(LOW_PRESENCE.toast, LOW_PRESENCE_TOAST_MS)
  try {
    await invoke('send_notification', { title: LOW_PRESENCE.title, body: LOW_PRESENCE.body })
  } catch (error) {
    void logWarn(`Low presence notification could not be sent: ${String(error)}`)
  }
}
