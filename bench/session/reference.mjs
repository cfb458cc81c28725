// The session benchmark's reference page: the app's face detector (the same runtime files, model
// and options) on the mock camera, run on every new video frame through animation frames, and
// nothing else. Once a second it reports how many frames it has analysed through the "frames"
// message handler of bench-minimal-webview --camera.
import { FaceDetector, FilesetResolver } from '/tasks-vision/vision_bundle.mjs'
import { countVideoUploads } from '/bench/frame-count.mjs'

// ?size=WxH asks the camera for that picture size (as ideal values); without it, any camera.
const size = /^(\d+)x(\d+)$/.exec(new URLSearchParams(location.search).get('size') ?? '')
const CAMERA_CONSTRAINTS = { video: size ? { width: { ideal: Number(size[1]) }, height: { ideal: Number(size[2]) } } : true }
const report = (message) => window.webkit.messageHandlers.frames.postMessage(JSON.stringify(message))
const uploads = countVideoUploads()

async function main() {
  const fileset = await FilesetResolver.forVisionTasks(new URL('/mediapipe/wasm', location.href).href)
  const detector = await FaceDetector.createFromOptions(fileset, {
    baseOptions: { modelAssetPath: new URL('/mediapipe/models/blaze_face_short_range.tflite', location.href).href, delegate: 'CPU' },
    runningMode: 'VIDEO',
    canvas: document.createElement('canvas'),
  })
  const video = document.getElementById('video')
  video.srcObject = await navigator.mediaDevices.getUserMedia(CAMERA_CONSTRAINTS)
  await video.play()
  let analysed = 0
  let faces = 0
  let last = -1
  const step = () => {
    if (video.currentTime !== last && video.videoWidth > 0 && video.videoHeight > 0) {
      const { detections } = detector.detectForVideo(video, performance.now())
      analysed += 1
      if (detections.length > 0) faces += 1
      last = video.currentTime
    }
    requestAnimationFrame(step)
  }
  requestAnimationFrame(step)
  setInterval(() => report({ analysed, uploads: uploads(), faces, size: [video.videoWidth, video.videoHeight], at: performance.now() }), 1000)
}

main().catch((error) => report({ error: String((error && error.message) || error) }))
