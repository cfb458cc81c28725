// The camera the presence detector reads: the position of the chosen camera (`default-camera-device`)
// among the video inputs sorted by label, 0 when there is none or it cannot be found.
import { openSettingsStore } from '@/settings/store'

export async function chosenCameraIndex(): Promise<number> {
  try {
    const media = typeof navigator !== 'undefined' ? navigator.mediaDevices : undefined
    if (!media?.enumerateDevices) return 0
    const inputs = (await media.enumerateDevices())
      .filter((device) => device.kind === 'videoinput')
      .sort((a, b) => a.label.localeCompare(b.label))
    const chosen = await (await openSettingsStore()).get('default-camera-device')
    const index = inputs.findIndex((device) => device.deviceId === chosen)
    return index < 0 ? 0 : index
  } catch (error) {
    console.warn('could not read the camera list:', error)
    return 0
  }
}
