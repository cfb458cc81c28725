// The camera permission probe at the start of presence detection: open a camera once and close
// it again, so the permission is settled before the camera is used for real.
import { logInfo, logWarn } from '@/native'
import { toast } from '@/composables/toast'
import { errorName, stopStream } from './media'

export const CAMERA_BUSY_TOAST = 'Camera is currently in use by another application.'

/**
 * Answers whether presence detection may go on: true when a camera opened, and also when every
 * camera is busy (the camera start then tries its fallbacks); false for any other failure.
 */
export async function probeCameraPermission(): Promise<boolean> {
  const media = typeof navigator !== 'undefined' ? navigator.mediaDevices : undefined
  if (!media?.getUserMedia) {
    void logWarn('Camera permission check failed: getUserMedia not supported')
    return false
  }
  try {
    stopStream(await media.getUserMedia({ video: true }))
    return true
  } catch (error) {
    if (errorName(error) !== 'NotReadableError') {
      void logWarn(`Camera permission check failed: ${errorName(error) || String(error)}`)
      return false
    }
  }
  void logInfo('Default camera is busy during permission check, trying other cameras...')
  let inputs: MediaDeviceInfo[] = []
  try {
    inputs = (await media.enumerateDevices()).filter((device) => device.kind === 'videoinput')
  } catch (error) {
    console.warn('could not list the cameras:', error)
  }
  for (const device of inputs) {
    try {
      stopStream(await media.getUserMedia({ video: { deviceId: { exact: device.deviceId } } }))
      return true
    } catch {
      // busy as well: the next one
    }
  }
  void logWarn('All cameras are busy or unavailable during permission check')
  toast.warning(CAMERA_BUSY_TOAST)
  return true
}
