// The camera side of the session page's `presence` component: starting the in-page camera and
// the detection loop, following device changes, and the preview's camera check and switch.
import { ref, type Ref } from 'vue'
import { logInfo, logWarn } from '@/native'
import type { SampleCounters } from '@/presence/slots'
import { useAppStates } from '@/stores/appStates'
import { CameraManager, FIRST_DATA_MS } from './cameraManager'
import { DetectionLoop } from './detectionLoop'
import { clearCanvas, resizeCanvasToVideo } from './detectionOverlay'
import { faceDetection, hasFaceDetection } from './faceDetection'
import { pollFor, waitForCondition, waitForFirstData } from './frames'

/** Poll for the hidden video element. */
export const VIDEO_POLL_MS = 10
/** Limit for the first picture's size. */
export const FRAME_SIZE_MS = 5_000
/** Limit for pictures after a fallback or a switch. */
export const AFTER_SWITCH_MS = 3_000
/** Pause after the preview opens before the overlay is sized. */
export const PREVIEW_RESIZE_MS = 100

export interface PresenceCameraOptions {
  video: () => HTMLVideoElement | null | undefined
  canvas: () => HTMLCanvasElement | null | undefined
  /** The one-second sampling's counters (absent while nobody samples). */
  counters?: () => SampleCounters | undefined
}

function setVideoMode(): void {
  void faceDetection().setOptions({ runningMode: 'VIDEO' })
}

const hasPicture = (video: HTMLVideoElement) => video.videoWidth > 0 && video.videoHeight > 0

export class PresenceCamera {
  readonly manager = new CameraManager()
  readonly loop: DetectionLoop
  /** The preview's camera switch is running. */
  readonly isSwitching: Ref<boolean> = ref(false)
  private stopDeviceWatch: (() => void) | undefined

  constructor(private readonly options: PresenceCameraOptions) {
    this.loop = new DetectionLoop({ video: options.video, canvas: options.canvas, counters: options.counters })
  }

  private video(): HTMLVideoElement | null {
    return this.options.video() ?? null
  }

  private stopLoopAndClear = (): void => {
    this.loop.stop()
    const canvas = this.options.canvas()
    if (canvas) clearCanvas(canvas)
  }

  /**
   * Opens the camera on the hidden video (fallbacks when it shows no picture), sizes the overlay
   * and starts the detection loop. Ends quietly when the loop is stopped meanwhile.
   */
  async startInPageCamera(): Promise<void> {
    const appStates = useAppStates()
    const manager = this.manager
    appStates.isPresenceEnabled = true
    manager.isCameraLoading.value = true
    try {
      const video = await pollFor(() => this.video(), VIDEO_POLL_MS, () => this.loop.stopped)
      if (!video) return
      if (!video.srcObject) {
        const stream = await manager.initializeCamera(video)
        if (!stream) return
        if (this.loop.stopped) {
          // Stopped while the camera opened: it must not stay on.
          manager.stopCamera(video)
          return
        }
        manager.monitorCameraConnection(stream, this.stopLoopAndClear)
      }
      // A camera that never delivers data must not hold the start: same limit as the other waits.
      await waitForFirstData(video, FIRST_DATA_MS)
      await waitForCondition(() => hasPicture(video), FRAME_SIZE_MS, () => this.loop.stopped)
      if (this.loop.stopped) return
      if (!hasPicture(video)) {
        void logWarn('Video has no dimensions after 5s — primary camera may be busy, trying fallback...')
        // The scan replaces the first camera, which is stopped, and opens nothing once the
        // camera was closed meanwhile.
        const stream = await manager.tryFallbackCameras(video)
        if (this.loop.stopped) return
        if (!stream) {
          void logWarn('No fallback camera available — giving up')
          return
        }
        manager.monitorCameraConnection(stream, this.stopLoopAndClear)
        await waitForCondition(() => hasPicture(video), AFTER_SWITCH_MS, () => this.loop.stopped)
        if (this.loop.stopped) return
      }
      const canvas = this.options.canvas()
      if (canvas) resizeCanvasToVideo(video, canvas)
      await manager.enumerateCameras()
      this.launchFaceDetectionTask()
    } finally {
      manager.isCameraLoading.value = false
    }
  }

  /** Starts the detection loop when a detector exists. */
  launchFaceDetectionTask(): boolean {
    if (!hasFaceDetection()) {
      void logWarn('launchFaceDetectionTask: faceDetection not initialized, aborting')
      return false
    }
    setVideoMode()
    this.manager.isCameraLoading.value = false
    this.loop.stopped = false
    this.loop.start()
    return true
  }

  /** Stops the loop and clears the overlay (the camera stays open). */
  stopDetection(): void {
    this.stopLoopAndClear()
  }

  /** Closes the camera and clears the overlay. */
  stopCamera(): void {
    this.manager.stopCamera(this.video())
    const canvas = this.options.canvas()
    if (canvas) clearCanvas(canvas)
  }

  /**
   * Follows camera changes while the component lives: a camera that was marked disconnected is
   * opened again when one appears, and the loop restarts on it.
   */
  watchDeviceChanges(): void {
    const media = typeof navigator !== 'undefined' ? navigator.mediaDevices : undefined
    if (!media?.addEventListener || this.stopDeviceWatch) return
    const onChange = () => void this.onDeviceChange()
    media.addEventListener('devicechange', onChange)
    this.stopDeviceWatch = () => media.removeEventListener('devicechange', onChange)
  }

  unwatchDeviceChanges(): void {
    this.stopDeviceWatch?.()
    this.stopDeviceWatch = undefined
  }

  async onDeviceChange(): Promise<void> {
    void logInfo('Device change detected')
    await this.manager.enumerateCameras()
    const video = this.video()
    if (!this.manager.isCameraDisconnected.value || !useAppStates().isPresenceEnabled || !video) return
    void logInfo('Attempting to reconnect camera after device change')
    await this.manager.attemptCameraReconnection(video, () => this.restartAfterReconnection(), this.stopLoopAndClear)
  }

  private restartAfterReconnection(): void {
    const video = this.video()
    const canvas = this.options.canvas()
    if (video && canvas) resizeCanvasToVideo(video, canvas)
    this.loop.reset()
    if (!hasFaceDetection()) {
      void logWarn('launchFaceDetectionTask: faceDetection not initialized, aborting')
      return
    }
    setVideoMode()
    this.loop.start()
  }

  /** The preview opened: the other cameras are checked and the overlay is sized shortly after. */
  async previewOpened(isOpen: () => boolean): Promise<void> {
    this.loop.ready.value = false
    setTimeout(() => {
      const video = this.video()
      const canvas = this.options.canvas()
      if (isOpen() && video && canvas) resizeCanvasToVideo(video, canvas)
    }, PREVIEW_RESIZE_MS)
    await this.manager.checkCameraAvailability(this.video())
  }

  /**
   * The preview's camera choice changed: switches to it (unless it is the camera in use) and
   * restarts the loop on the new stream while the preview is still open.
   */
  async switchFromPreview(deviceId: string, isOpen: () => boolean): Promise<void> {
    const video = this.video()
    const stream = this.manager.currentStream.value
    if (!video || !stream || !deviceId || this.isSwitching.value) return
    const inUse = stream.getVideoTracks()[0]?.getSettings?.().deviceId
    if (inUse === deviceId) return
    this.isSwitching.value = true
    try {
      this.stopLoopAndClear()
      await this.manager.switchCamera(deviceId, video)
      this.loop.stopped = false
      await waitForCondition(() => hasPicture(video), AFTER_SWITCH_MS)
      const canvas = this.options.canvas()
      if (canvas) resizeCanvasToVideo(video, canvas)
      this.loop.lastVideoTime = -1
      if (isOpen() && hasFaceDetection()) {
        setVideoMode()
        this.loop.start()
      }
    } finally {
      this.isSwitching.value = false
    }
  }
}
