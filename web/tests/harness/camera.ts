// End-to-end harness page (tests/e2e/camera.test.mjs): the pages' own camera and face-detection
// modules, built on their own and driven by WebDriver in the real web view.
import { createPinia, setActivePinia } from 'pinia'
import { CameraManager, streamShowsFrames } from '@/camera/cameraManager'
import { DetectionLoop } from '@/camera/detectionLoop'
import { disposeFaceDetection, faceDetection, hasFaceDetection, initFaceDetection } from '@/camera/faceDetection'
import { probeCameraPermission } from '@/camera/permissionProbe'
import { openSettingsStore } from '@/settings/store'

setActivePinia(createPinia())

Object.assign(window, {
  harness: {
    CameraManager,
    DetectionLoop,
    streamShowsFrames,
    initFaceDetection,
    faceDetection,
    hasFaceDetection,
    disposeFaceDetection,
    probeCameraPermission,
    rememberCamera: async (deviceId: string) => (await openSettingsStore()).set('default-camera-device', deviceId),
  },
  fixtureReady: true,
})
