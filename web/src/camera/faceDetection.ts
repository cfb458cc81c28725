// The in-page face detector: BlazeFace short range on the MediaPipe tasks-vision runtime, both
// from the face-detector folder `mediapipe/` of the application's resources. The shell serves
// that folder under the pages' own origin (as it does the `sounds`), so nothing is fetched from
// outside the application.
import type { FaceDetector } from '@mediapipe/tasks-vision'
import { logError, logInfo } from '@/native'

/** The face-detector folder, the runtime in `wasm/` and the model in `models/`. */
export const FACE_DETECTOR_FOLDER = '/mediapipe'
export const RUNTIME_FOLDER = `${FACE_DETECTOR_FOLDER}/wasm`
export const MODEL_FILE = `${FACE_DETECTOR_FOLDER}/models/blaze_face_short_range.tflite`

export const NOT_INITIALIZED = 'FaceDetector not initialized. Call initFaceDetection() first.'

/** What the pages use of a detection: a box in video pixels and the confidence of its category. */
export interface FaceBox {
  originX: number
  originY: number
  width: number
  height: number
}
export interface FaceDetection {
  boundingBox?: FaceBox
  categories: { score: number }[]
}

let detector: FaceDetector | undefined

/** The runtime folder and the model file as addresses of this page's origin. */
export function faceDetectorFiles(base: string = window.location.href): { runtime: string; model: string } {
  // This runtime version joins the folder and its file names with a "/" itself.
  const runtime = new URL(RUNTIME_FOLDER, base).href.replace(/\/+$/, '')
  return { runtime, model: new URL(MODEL_FILE, base).href }
}

/** The text a failed set-up is logged with. */
export function describeInitFailure(error: unknown): string {
  if (error instanceof Error) return error.message
  if (typeof Event !== 'undefined' && error instanceof Event) return `Event type: ${error.type}`
  try {
    return JSON.stringify(error) ?? String(error)
  } catch {
    return String(error)
  }
}

function closeQuietly(old: FaceDetector | undefined): void {
  try {
    old?.close()
  } catch (error) {
    console.warn('could not close the previous face detector:', error)
  }
}

/**
 * Makes the window's face detector for video frames (running mode "VIDEO", CPU delegate). Every
 * call makes a new one and closes the one before. On failure the failure is logged and no detector
 * exists; answers the detector or undefined.
 */
export async function initFaceDetection(): Promise<FaceDetector | undefined> {
  const { runtime, model } = faceDetectorFiles()
  void logInfo(`Face detector runtime URL: ${runtime}`)
  void logInfo(`Model file URL: ${model}`)
  try {
    const vision = await import('@mediapipe/tasks-vision')
    const fileset = await vision.FilesetResolver.forVisionTasks(runtime)
    // An HTML canvas of its own: WebKitGTK's OffscreenCanvas has no WebGL 2, which the runtime's
    // default image path needs. The CPU delegate is also far quicker than GL without a GPU.
    const canvas = document.createElement('canvas')
    const made = await vision.FaceDetector.createFromOptions(fileset, {
      baseOptions: { modelAssetPath: model, delegate: 'CPU' },
      runningMode: 'VIDEO',
      canvas,
    })
    const old = detector
    detector = made
    closeQuietly(old)
    return made
  } catch (error) {
    void logError(`FaceDetector init failed: ${describeInitFailure(error)}`)
    const old = detector
    detector = undefined
    closeQuietly(old)
    return undefined
  }
}

/** The window's face detector; throws while none exists. */
export function faceDetection(): FaceDetector {
  if (!detector) throw new Error(NOT_INITIALIZED)
  return detector
}

export function hasFaceDetection(): boolean {
  return detector !== undefined
}

/** Closes and forgets the window's detector (tests, and a window that is done with it). */
export function disposeFaceDetection(): void {
  const old = detector
  detector = undefined
  closeQuietly(old)
}
