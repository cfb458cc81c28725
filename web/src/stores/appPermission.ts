// Camera permission and certificate trust as the pages know them.
import { defineStore } from 'pinia'
import { invoke, logInfo } from '@/native'
import { openSettingsStore } from '@/settings/store'

export const CameraState = {
  Unknown: 0,
  Granted: 1,
  Denied: 2,
  Unavailable: 3,
} as const
export type CameraStateCode = (typeof CameraState)[keyof typeof CameraState]

const DENIED_ERRORS = new Set(['NotAllowedError', 'SecurityError'])
const UNAVAILABLE_ERRORS = new Set(['NotFoundError', 'NotReadableError', 'OverconstrainedError'])

async function rememberCamera(allowed: boolean): Promise<void> {
  try {
    const store = await openSettingsStore()
    await store.set('is_camera_allowed', allowed)
    await store.save()
  } catch (error) {
    console.warn('could not store the camera permission:', error)
  }
}

export const useAppPermission = defineStore('appPermission', {
  state: () => ({
    isCameraAllowed: CameraState.Unknown as CameraStateCode,
    isCertificateInstalled: false,
  }),
  actions: {
    /** Answers whether the camera may be used, asking the system only when not known yet. */
    async checkCameraAccess(): Promise<boolean> {
      const store = await openSettingsStore()
      if ((await store.get('is_camera_allowed')) === true) return true

      try {
        const status = await navigator.permissions?.query({ name: 'camera' as PermissionName })
        if (status) {
          if (status.state === 'granted') {
            await logInfo('camera permission (Permissions API): granted')
            this.isCameraAllowed = CameraState.Granted
            await rememberCamera(true)
            return true
          }
          if (status.state === 'denied') {
            await logInfo('camera permission (Permissions API): denied')
            this.isCameraAllowed = CameraState.Denied
            await rememberCamera(false)
            return false
          }
          await logInfo(`camera permission (Permissions API): ${status.state}`)
        }
      } catch {
        // The query is optional; go on and open the camera.
      }

      try {
        if (!navigator.mediaDevices?.getUserMedia) {
          throw Object.assign(new Error('camera unavailable'), { name: 'NotFoundError' })
        }
        const stream = await navigator.mediaDevices.getUserMedia({ video: true })
        stream.getTracks().forEach((track) => track.stop())
        this.isCameraAllowed = CameraState.Granted
        await rememberCamera(true)
        return true
      } catch (error) {
        const name = (error as { name?: unknown } | null)?.name
        await logInfo(`getUserMedia failed: ${typeof name === 'string' && name ? name : String(error)}`)
        this.isCameraAllowed =
          typeof name === 'string' && DENIED_ERRORS.has(name)
            ? CameraState.Denied
            : typeof name === 'string' && UNAVAILABLE_ERRORS.has(name)
              ? CameraState.Unavailable
              : CameraState.Unknown
        await rememberCamera(false)
        return false
      }
    },
  },
})

/**
 * Runs in every window before the first page shows: is the local certificate authority trusted,
 * and was the camera allowed before.
 */
export async function pageStartCheck(): Promise<void> {
  const permission = useAppPermission()
  try {
    permission.isCertificateInstalled = (await invoke('check_certificate')) === 'OK'
  } catch (error) {
    console.warn('check_certificate failed:', error)
  }
  try {
    const store = await openSettingsStore()
    if ((await store.get('is_camera_allowed')) === true) permission.isCameraAllowed = CameraState.Granted
  } catch (error) {
    console.warn('could not read the camera permission:', error)
  }
}
