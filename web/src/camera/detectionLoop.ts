// The detection loop: on every frame with a new video picture, the faces in it are found, drawn
// on the overlay canvas and counted (one frame, and one hit when a face was found).
import { ref, type Ref } from 'vue'
import { logError } from '@/native'
import type { SampleCounters } from '@/presence/slots'
import { drawDetections } from './detectionOverlay'
import { faceDetection, type FaceDetection } from './faceDetection'
import { cancelFrame, nextFrame, type FrameHandle } from './frames'
import { errorText } from './media'

export interface DetectionLoopOptions {
  video: () => HTMLVideoElement | null | undefined
  canvas: () => HTMLCanvasElement | null | undefined
  /** The frame and hit counters of the one-second sampling; absent while nobody samples. */
  counters?: () => SampleCounters | undefined
  /** The page's high-resolution clock in milliseconds. */
  now?: () => number
}

interface VideoDetector {
  detectForVideo(video: HTMLVideoElement, timestamp: number): { detections: FaceDetection[] }
}

export class DetectionLoop {
  /** A detection result exists since the last restart. */
  readonly ready: Ref<boolean> = ref(false)
  /** Video time of the last analysed picture; −1 after every restart. */
  lastVideoTime = -1
  running = false
  stopped = false
  private frame: FrameHandle | undefined
  private readonly now: () => number

  constructor(private readonly options: DetectionLoopOptions) {
    this.now = options.now ?? (() => performance.now())
  }

  /** Starts the loop unless it runs already or has been stopped. */
  start(): void {
    if (this.running || this.stopped) return
    this.running = true
    this.frame = nextFrame(() => this.step())
  }

  /** Stops the loop: no further frame is analysed until `reset` and `start`. */
  stop(): void {
    this.stopped = true
    this.running = false
    this.ready.value = false
    cancelFrame(this.frame)
    this.frame = undefined
  }

  /** Clears the stop flag and forgets the last analysed picture (before a restart). */
  reset(): void {
    this.lastVideoTime = -1
    this.stopped = false
    this.ready.value = false
  }

  private step(): void {
    this.frame = undefined
    if (this.stopped) {
      this.running = false
      return
    }
    const video = this.options.video()
    if (video && video.currentTime !== this.lastVideoTime && video.videoWidth > 0 && video.videoHeight > 0) {
      try {
        const detector = faceDetection() as unknown as VideoDetector
        const { detections } = detector.detectForVideo(video, this.now())
        this.ready.value = true
        const canvas = this.options.canvas()
        if (canvas) {
          try {
            drawDetections(canvas, detections)
          } catch {
            // a canvas that cannot be drawn on does not stop the counting
          }
        }
        const counters = this.options.counters?.()
        counters?.incrementCount()
        if (detections.length > 0) counters?.incrementScore()
        this.lastVideoTime = video.currentTime
      } catch (error) {
        void logError(`Detection loop error: ${errorText(error)}`)
        if (this.stopped) {
          this.running = false
          return
        }
      }
    }
    if (this.stopped) {
      this.running = false
      return
    }
    this.frame = nextFrame(() => this.step())
  }
}
