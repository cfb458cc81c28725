// `CameraManager`: the camera list, the remembered camera (`default-camera-device`), opening a
// camera with fallbacks to the others, the availability check, switching, noticing a camera that
// goes away, reconnecting and closing.
import { computed, markRaw, ref, shallowRef, type ComputedRef, type Ref, type ShallowRef } from 'vue'
import { invoke, logError, logInfo, logWarn } from '@/native'
import { toast } from '@/composables/toast'
import { openSettingsStore } from '@/settings/store'
import { useSettingStore } from '@/stores/settingStore'
import { waitForCondition, waitForFirstData } from './frames'
import { errorName, errorText, stopStream, streamDeviceId } from './media'

export const STORED_CAMERA_KEY = 'default-camera-device'
/** A test stream must show a picture within this time. */
export const FRAME_TEST_MS = 2_000
/** Limit for a stream's first data. */
export const FIRST_DATA_MS = 5_000

export const CAMERA_WARNING_TOAST = 'Warning: Could not access camera!'
export const ALL_BUSY_ERROR = 'All cameras are busy or unavailable'
export const DISCONNECTED_NOTIFICATION = {
  title: 'Warning',
  body: 'Camera disconnected! Please reconnect your camera to continue presence tracking.',
}
export const RECONNECTED_NOTIFICATION = { title: 'Notification', body: 'Camera reconnected successfully!' }

/** Opening failures after which another camera is worth a try. */
const FALLBACK_ERRORS = new Set(['NotReadableError', 'OverconstrainedError', 'NotFoundError', 'AbortError'])
/** Opening failures that mark a camera as unusable in the availability check. */
const UNAVAILABLE_ERRORS = new Set(['NotReadableError', 'NotFoundError', 'AbortError'])

export interface CameraOption {
  label: string
  value: string
  disabled: boolean
}

function mediaDevices(): MediaDevices | undefined {
  return typeof navigator !== 'undefined' ? navigator.mediaDevices : undefined
}

function hasMediaSupport(): boolean {
  return typeof mediaDevices()?.getUserMedia === 'function'
}

/**
 * The picture size every camera is opened at: the hidden video's. The face detector scales each
 * picture down to 128 x 128 before it looks, so a larger picture only costs more to copy and
 * scale on every frame. Ideal values: a camera without this size gives its nearest one.
 */
export const CAMERA_PICTURE = { width: { ideal: 320 }, height: { ideal: 240 } } as const

function exactDevice(deviceId: string): MediaStreamConstraints {
  return { video: { deviceId: { exact: deviceId }, ...CAMERA_PICTURE } }
}

/** Attaches a stream to a video element (the stream itself, never a reactive wrapper). */
function attach(video: HTMLVideoElement, stream: MediaStream): void {
  video.srcObject = stream
}

/** Whether the stream shows a picture within `limitMs`: a muted inline test video plays it. */
export async function streamShowsFrames(stream: MediaStream, limitMs = FRAME_TEST_MS): Promise<boolean> {
  const video = document.createElement('video')
  video.muted = true
  video.playsInline = true
  video.autoplay = true
  video.srcObject = stream
  video.play()?.catch?.(() => {})
  try {
    return await waitForCondition(() => video.videoWidth > 0 && video.videoHeight > 0, limitMs)
  } finally {
    try {
      video.pause()
      video.srcObject = null
    } catch {
      // the test video is dropped anyway
    }
  }
}

async function notify(title: string, body: string): Promise<void> {
  try {
    await invoke('send_notification', { title, body })
  } catch (error) {
    console.warn('camera notification not sent:', error)
  }
}

export class CameraManager {
  /** The video inputs, sorted by label. */
  readonly cameras: ShallowRef<MediaDeviceInfo[]> = shallowRef([])
  /** Position in `cameras` of the camera in use or remembered; −1 when none. */
  readonly currentCameraIndex: Ref<number> = ref(-1)
  readonly isCameraLoading: Ref<boolean> = ref(false)
  readonly isCameraDisconnected: Ref<boolean> = ref(false)
  /** Device ids found busy or without a picture. */
  readonly busyCameras: ShallowRef<ReadonlySet<string>> = shallowRef(new Set<string>())
  readonly currentStream: ShallowRef<MediaStream | null> = shallowRef(null)
  readonly cameraOptions: ComputedRef<CameraOption[]> = computed(() =>
    this.cameras.value.map((camera, index) => ({
      label: camera.label || `Camera ${index + 1}`,
      value: camera.deviceId,
      disabled: this.busyCameras.value.has(camera.deviceId),
    })),
  )
  private switching = false
  /** The `ended` watcher of each watched stream, by stream: removed when the stream is let go. */
  private readonly watchers = new Map<MediaStream, () => void>()
  /** Counts closings: a camera that opens after the page closed the camera is closed at once. */
  private closings = 0

  private nameOf(camera: MediaDeviceInfo): string {
    return camera.label || camera.deviceId
  }

  private markBusy(deviceId: string): void {
    const next = new Set(this.busyCameras.value)
    next.add(deviceId)
    this.busyCameras.value = next
  }

  private async storedCamera(): Promise<string> {
    try {
      const value = await (await openSettingsStore()).get(STORED_CAMERA_KEY)
      return typeof value === 'string' ? value : ''
    } catch {
      return ''
    }
  }

  /** Writes the remembered camera and saves at once; failures are passed over. */
  private async rememberCamera(deviceId: string): Promise<void> {
    try {
      const store = await openSettingsStore()
      await store.set(STORED_CAMERA_KEY, deviceId)
      await store.save()
    } catch (error) {
      console.warn('could not remember the camera:', error)
    }
  }

  /** Stops a stream the page no longer uses and forgets its `ended` watcher. */
  private release(stream: MediaStream | null | undefined): void {
    if (!stream) return
    this.watchers.get(stream)?.()
    this.watchers.delete(stream)
    stopStream(stream)
  }

  /** Makes `stream` the one in use; the one it replaces is stopped. */
  private setCurrent(stream: MediaStream): MediaStream {
    const raw = markRaw(stream)
    const previous = this.currentStream.value
    if (previous && previous !== raw) this.release(previous)
    this.currentStream.value = raw
    return raw
  }

  /** True (after stopping `stream`) when the camera was closed since `turn` began opening it. */
  private closedSince(turn: number, stream?: MediaStream): boolean {
    if (turn === this.closings) return false
    this.release(stream)
    return true
  }

  /** The stream is the one in use: kept, shown in `activeDevice`, remembered and attached. */
  private async adopt(stream: MediaStream, video: HTMLVideoElement, fallbackId = ''): Promise<void> {
    const raw = this.setCurrent(stream)
    const deviceId = streamDeviceId(raw) || fallbackId
    useSettingStore().activeDevice = deviceId
    await this.rememberCamera(deviceId)
    attach(video, raw)
  }

  /** Reads the camera list and the remembered camera. Failures are passed over. */
  async enumerateCameras(): Promise<void> {
    try {
      const media = mediaDevices()
      if (!media?.enumerateDevices) return
      const inputs = (await media.enumerateDevices())
        .filter((device) => device.kind === 'videoinput')
        .sort((a, b) => (a.label ?? '').localeCompare(b.label ?? ''))
      this.cameras.value = inputs
      const stored = await this.storedCamera()
      const storedIndex = stored ? inputs.findIndex((camera) => camera.deviceId === stored) : -1
      if (storedIndex >= 0) {
        this.currentCameraIndex.value = storedIndex
        return
      }
      // Unset, or that camera is not connected: remember the one of the open stream, if any.
      const current = streamDeviceId(this.currentStream.value)
      if (!this.currentStream.value || !current) return
      const index = inputs.findIndex((camera) => camera.deviceId === current)
      try {
        await (await openSettingsStore()).set(STORED_CAMERA_KEY, current)
      } catch (error) {
        console.warn('could not remember the camera:', error)
      }
      this.currentCameraIndex.value = index
    } catch (error) {
      console.warn('could not read the camera list:', error)
    }
  }

  /** Constraints for a wanted camera: that exact camera when it is listed, else the first one. */
  async chooseConstraints(wanted?: string): Promise<MediaStreamConstraints> {
    await this.enumerateCameras()
    const listed = this.cameras.value
    const id = wanted && listed.some((camera) => camera.deviceId === wanted) ? wanted : listed[0]?.deviceId
    return id ? exactDevice(id) : { video: { ...CAMERA_PICTURE } }
  }

  /** Opens the remembered camera (or another that works) on the video element; null on failure. */
  async initializeCamera(video: HTMLVideoElement): Promise<MediaStream | null> {
    const media = mediaDevices()
    if (!media || typeof media.getUserMedia !== 'function') {
      void logWarn('getUserMedia not supported')
      return null
    }
    const turn = this.closings
    try {
      const constraints = await this.chooseConstraints(await this.storedCamera())
      let stream: MediaStream
      try {
        stream = await media.getUserMedia(constraints)
      } catch (error) {
        const name = errorName(error)
        if (!FALLBACK_ERRORS.has(name)) throw error
        void logWarn(`Primary camera failed (${name}), trying fallback cameras...`)
        const fallback = await this.tryFallbackCameras(video)
        if (this.closedSince(turn, fallback ?? undefined)) return null
        if (!fallback) throw new Error(ALL_BUSY_ERROR)
        return fallback
      }
      if (this.closedSince(turn, stream)) return null
      await this.adopt(stream, video)
      return stream
    } catch (error) {
      void logError(`Camera initialization error: ${errorText(error)}`)
      toast.warning(CAMERA_WARNING_TOAST)
      return null
    }
  }

  /**
   * Tries the other cameras in list order, skipping the remembered one and those known busy; the
   * first that shows a picture within 2 s is used. Null when none does.
   */
  async tryFallbackCameras(video: HTMLVideoElement): Promise<MediaStream | null> {
    const media = mediaDevices()
    if (!media) return null
    const turn = this.closings
    if (this.cameras.value.length === 0) await this.enumerateCameras()
    for (const camera of [...this.cameras.value]) {
      // The camera was closed meanwhile (the page went): no more cameras are opened.
      if (this.closedSince(turn)) return null
      if (camera.deviceId === (await this.storedCamera())) continue
      if (this.busyCameras.value.has(camera.deviceId)) continue
      const name = this.nameOf(camera)
      void logInfo(`Trying fallback camera: ${name}`)
      let stream: MediaStream
      try {
        stream = await media.getUserMedia(exactDevice(camera.deviceId))
      } catch (error) {
        void logWarn(`Fallback camera ${name} failed: ${errorName(error) || errorText(error)}`)
        this.markBusy(camera.deviceId)
        continue
      }
      if (!(await streamShowsFrames(stream))) {
        void logWarn(`Fallback camera ${name} produced no frames, skipping`)
        stopStream(stream)
        this.markBusy(camera.deviceId)
        continue
      }
      if (this.closedSince(turn, stream)) return null
      void logInfo(`Fallback camera ${name} succeeded`)
      await this.adopt(stream, video, camera.deviceId)
      return stream
    }
    void logWarn('All fallback cameras failed')
    return null
  }

  /**
   * Opens every other camera once: those that fail as busy or show no picture within 2 s become
   * `busyCameras` (the dropdown greys them out).
   */
  async checkCameraAvailability(video: HTMLVideoElement | null): Promise<void> {
    const media = mediaDevices()
    if (!media || typeof media.getUserMedia !== 'function') return
    const inUse = streamDeviceId((video?.srcObject as MediaStream | null | undefined) ?? this.currentStream.value)
    const marked = new Set<string>()
    for (const camera of [...this.cameras.value]) {
      if (camera.deviceId === inUse) continue
      const name = this.nameOf(camera)
      let stream: MediaStream | undefined
      try {
        stream = await media.getUserMedia(exactDevice(camera.deviceId))
        if (!(await streamShowsFrames(stream))) {
          void logWarn(`Camera ${name} produced no frames — marking as unavailable`)
          marked.add(camera.deviceId)
        }
      } catch (error) {
        if (UNAVAILABLE_ERRORS.has(errorName(error))) {
          void logWarn(`Camera ${name} is busy or unavailable`)
          marked.add(camera.deviceId)
        }
      } finally {
        stopStream(stream)
      }
    }
    this.busyCameras.value = marked
  }

  /**
   * Moves to another camera: the current stream is closed, the wanted camera opened (or, when it
   * is busy or gone, a fallback, else any camera). Only one switch runs at a time.
   */
  async switchCamera(deviceId: string, video: HTMLVideoElement, callback?: (stream: MediaStream) => void): Promise<void> {
    const media = mediaDevices()
    if (!media || !hasMediaSupport() || this.switching) return
    this.switching = true
    this.isCameraLoading.value = true
    const turn = this.closings
    try {
      this.release(this.currentStream.value)
      let stream: MediaStream
      try {
        stream = await media.getUserMedia(exactDevice(deviceId))
      } catch (error) {
        const name = errorName(error)
        if (!FALLBACK_ERRORS.has(name)) throw error
        void logWarn(`Switch target camera failed (${name}), trying fallback...`)
        stream = (await this.tryFallbackCameras(video)) ?? (await media.getUserMedia(await this.chooseConstraints()))
      }
      if (this.closedSince(turn, stream)) return
      const raw = this.setCurrent(stream)
      attach(video, raw)
      await waitForFirstData(video, FIRST_DATA_MS)
      this.monitorCameraConnection(raw)
      this.isCameraDisconnected.value = false
      const active = streamDeviceId(raw) || deviceId || ''
      useSettingStore().activeDevice = active
      await this.rememberCamera(active)
      await this.enumerateCameras()
      this.currentCameraIndex.value = this.cameras.value.findIndex((camera) => camera.deviceId === active)
      callback?.(raw)
    } catch (error) {
      void logError(`Camera switch failed: ${errorText(error)}`)
    } finally {
      this.switching = false
      this.isCameraLoading.value = false
    }
  }

  /** Watches the stream's video: when it ends the camera counts as disconnected. */
  monitorCameraConnection(stream: MediaStream, callback?: () => void): void {
    const track = stream.getVideoTracks()[0]
    if (!track) return
    // One watcher per stream: a later call replaces the earlier one.
    this.watchers.get(stream)?.()
    const onEnded = () => {
      this.watchers.delete(stream)
      void logWarn('Camera disconnected: Track ended event fired')
      this.isCameraDisconnected.value = true
      void notify(DISCONNECTED_NOTIFICATION.title, DISCONNECTED_NOTIFICATION.body)
      callback?.()
    }
    track.addEventListener('ended', onEnded, { once: true })
    this.watchers.set(stream, () => track.removeEventListener('ended', onEnded))
  }

  /**
   * Opens the remembered camera again after a disconnection. `callback` runs once the camera is
   * back; `onEnded` (the same callback unless given) when the new stream ends in turn.
   */
  async attemptCameraReconnection(video: HTMLVideoElement, callback?: () => void, onEnded: (() => void) | undefined = callback): Promise<void> {
    void logInfo('Starting camera reconnection attempt')
    const turn = this.closings
    try {
      const media = mediaDevices()
      if (this.cameras.value.length === 0 || !media) {
        void logInfo('No cameras available yet, skipping reconnection')
        return
      }
      let stream: MediaStream
      try {
        stream = await media.getUserMedia(await this.chooseConstraints(await this.storedCamera()))
      } catch (error) {
        void logWarn(`Camera reconnection failed: ${errorText(error)}`)
        return
      }
      if (this.closedSince(turn, stream)) return
      const raw = this.setCurrent(stream)
      attach(video, raw)
      await waitForFirstData(video, FIRST_DATA_MS)
      this.monitorCameraConnection(raw, onEnded)
      this.isCameraDisconnected.value = false
      useSettingStore().activeDevice = streamDeviceId(raw)
      await notify(RECONNECTED_NOTIFICATION.title, RECONNECTED_NOTIFICATION.body)
      callback?.()
    } catch (error) {
      void logError(`Camera reconnection error: ${errorText(error)}`)
    }
  }

  /**
   * Closes the camera: the stream's tracks stop, its watcher goes, and the video lets go of it. A
   * camera that an opening still under way finds afterwards is closed at once.
   */
  stopCamera(video: HTMLVideoElement | null | undefined): void {
    this.closings++
    const attached = (video?.srcObject as MediaStream | null | undefined) ?? null
    this.release(attached ?? this.currentStream.value)
    if (attached && attached !== this.currentStream.value) this.release(this.currentStream.value)
    this.currentStream.value = null
    if (!video) return
    for (const step of [
      () => video.pause(),
      () => {
        video.srcObject = null
      },
      () => video.removeAttribute('src'),
      () => video.load(),
    ]) {
      try {
        step()
      } catch {
        // each step on its own
      }
    }
  }
}
