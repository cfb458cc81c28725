// `DetectionOverlay`: the detection boxes drawn on the canvas that lies over the video.
import type { FaceDetection } from './faceDetection'

export const BOX_COLOR = '#00FF00'
export const BOX_LINE_WIDTH = 3
export const LABEL_FONT = '16px system-ui, -apple-system, Segoe UI, Roboto, Helvetica, Arial, sans-serif'
export const LABEL_BACKGROUND = 'rgba(0, 0, 0, 0.6)'
export const LABEL_COLOR = '#FFFFFF'
const LABEL_BOX_HEIGHT = 24
const LABEL_PADDING = 8
const LABEL_INSET = 4
const LABEL_RISE = 20

/** Sizes the canvas to the video: its pixels to the video's picture, its shown size to the video's. */
export function resizeCanvasToVideo(video: HTMLVideoElement, canvas: HTMLCanvasElement): void {
  const width = video.videoWidth || video.clientWidth
  const height = video.videoHeight || video.clientHeight
  if (!width || !height) return
  canvas.width = width
  canvas.height = height
  canvas.style.width = `${video.clientWidth}px`
  canvas.style.height = `${video.clientHeight}px`
}

export function clearCanvas(canvas: HTMLCanvasElement): void {
  const context = canvas.getContext('2d')
  context?.clearRect(0, 0, canvas.width, canvas.height)
}

/** The label of a detection: the first category's score as a percentage with one decimal. */
export function detectionLabel(detection: FaceDetection): string {
  const score = detection.categories?.[0]?.score ?? 0
  return `${(score * 100).toFixed(1)}%`
}

/** Clears the canvas and draws each detection's box with its confidence above it. */
export function drawDetections(canvas: HTMLCanvasElement, detections: readonly FaceDetection[]): void {
  const context = canvas.getContext('2d')
  if (!context) return
  context.clearRect(0, 0, canvas.width, canvas.height)
  if (detections.length === 0) return
  context.lineWidth = BOX_LINE_WIDTH
  context.strokeStyle = BOX_COLOR
  context.font = LABEL_FONT
  context.textBaseline = 'top'
  for (const detection of detections) {
    const box = detection.boundingBox
    if (!box) continue
    context.strokeRect(box.originX, box.originY, box.width, box.height)
    const label = detectionLabel(detection)
    const labelWidth = context.measureText(label).width
    // Above the box, but never above the canvas's top edge.
    context.fillStyle = LABEL_BACKGROUND
    context.fillRect(box.originX, Math.max(0, box.originY - LABEL_BOX_HEIGHT), labelWidth + LABEL_PADDING, LABEL_BOX_HEIGHT)
    context.fillStyle = LABEL_COLOR
    context.fillText(label, box.originX + LABEL_INSET, Math.max(0, box.originY - LABEL_RISE))
  }
}

export const DetectionOverlay = { resizeCanvasToVideo, drawDetections, clearCanvas }
