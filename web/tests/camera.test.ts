import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { flushPromises, mount } from '@vue/test-utils'
import { defineComponent, h, nextTick } from 'vue'
import { FakeNative } from './support/fakeNative'
import { camera, FakeMedia, installFakeMedia, type FakeCamera } from './support/fakeMedia'
import { visionRuntime } from './support/fakeVision'
import { configure } from '@/config'
import { resetSettingsStoreHandle } from '@/settings/store'
import { clearToasts, toasts } from '@/composables/toast'
import { useSettingStore } from '@/stores/settingStore'
import { useAppStates } from '@/stores/appStates'
import { useSessionStore } from '@/stores/sessionStore'
import { useUserStore } from '@/stores/userStore'
import { usePresenceStore } from '@/stores/presenceStore'
import { CameraManager, STORED_CAMERA_KEY } from '@/camera/cameraManager'
import { probeCameraPermission } from '@/camera/permissionProbe'
import { clearCanvas, drawDetections, resizeCanvasToVideo } from '@/camera/detectionOverlay'
import { PresenceCamera } from '@/camera/presenceCamera'
import { disposeFaceDetection, faceDetection, initFaceDetection, NOT_INITIALIZED } from '@/camera/faceDetection'
import type { FaceDetection } from '@/camera/faceDetection'

vi.mock('@mediapipe/tasks-vision', () => import('./support/fakeVision'))
const runtime = visionRuntime

const FACE: FaceDetection = { boundingBox: { originX: 10, originY: 40, width: 100, height: 120 }, categories: [{ score: 0.923 }] }

let native: FakeNative
let fake: FakeMedia
let restoreMedia: (() => void) | undefined

function useMedia(cameras: FakeCamera[]): FakeMedia {
  fake = new FakeMedia(cameras)
  restoreMedia = installFakeMedia(fake).restore
  return fake
}

const logged = () => native.callsOf('plugin:log|log').map((call) => String(call.args.message))
const notifications = () => native.callsOf('send_notification').map((call) => call.args)
const openIds = () => fake.openStreams().map((stream) => stream.camera.deviceId)
/** The picture size each camera request so far asked for. */
const askedSizes = () => fake.requests.map((r) => [(r.video as MediaTrackConstraints).width, (r.video as MediaTrackConstraints).height])
const HIDDEN_VIDEO_SIZE = [{ ideal: 320 }, { ideal: 240 }]

/** Runs a camera operation while the fake clock moves on. */
async function settle<T>(work: Promise<T>, ms = 20_000): Promise<T> {
  await vi.advanceTimersByTimeAsync(ms)
  return work
}

beforeEach(() => {
  configure({ apiUrl: 'http://127.0.0.1:9' })
  setActivePinia(createPinia())
  resetSettingsStoreHandle()
  clearToasts()
  native = new FakeNative().install('main')
  native.handle('plugin:log|log', () => null)
  native.handle('send_notification', () => null)
  visionRuntime.reset()
  vi.useFakeTimers({
    toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval', 'requestAnimationFrame', 'cancelAnimationFrame', 'performance', 'Date'],
  })
  for (const fn of ['log', 'warn', 'error', 'info'] as const) vi.spyOn(console, fn).mockImplementation(() => {})
})
afterEach(() => {
  disposeFaceDetection()
  restoreMedia?.()
  restoreMedia = undefined
  vi.useRealTimers()
  vi.restoreAllMocks()
  FakeNative.uninstall()
  document.body.innerHTML = ''
})

describe('opening a camera with fallbacks', () => {
  interface Case {
    name: string
    cameras: FakeCamera[]
    stored: string
    opened: string | null
    busy: string[]
    logs: string[]
  }
  it.each<Case>([
    {
      name: 'the stored camera is unplugged: the first camera by label is opened and remembered',
      cameras: [camera('z', 'Zeta cam'), camera('a', 'Alpha cam')],
      stored: 'unplugged-id',
      opened: 'a',
      busy: [],
      logs: [],
    },
    {
      name: 'the stored camera is busy: the next camera that shows frames is used',
      cameras: [camera('b', 'Beta cam', { error: 'NotReadableError' }), camera('a', 'Alpha cam')],
      stored: 'b',
      opened: 'a',
      busy: [],
      logs: ['Primary camera failed (NotReadableError), trying fallback cameras...', 'Trying fallback camera: Alpha cam', 'Fallback camera Alpha cam succeeded'],
    },
    {
      name: 'a camera that opens without frames is skipped and marked busy',
      cameras: [camera('b', 'Beta cam', { error: 'NotReadableError' }), camera('a', 'Alpha cam', 'frameless'), camera('g', 'Gamma cam')],
      stored: 'b',
      opened: 'g',
      busy: ['a'],
      logs: ['Fallback camera Alpha cam produced no frames, skipping', 'Fallback camera Gamma cam succeeded'],
    },
    {
      name: 'every camera fails: no stream, the warning toast',
      cameras: [camera('a', 'Alpha cam', { error: 'NotReadableError' }), camera('b', 'Beta cam', 'frameless'), camera('c', 'Cam C', { error: 'AbortError' })],
      stored: 'a',
      opened: null,
      busy: ['b', 'c'],
      logs: ['Fallback camera Cam C failed: AbortError', 'All fallback cameras failed', 'Camera initialization error: All cameras are busy or unavailable'],
    },
  ])('$name', async ({ cameras, stored, opened, busy, logs }) => {
    useMedia(cameras)
    native.store().set(STORED_CAMERA_KEY, stored)
    const manager = new CameraManager()
    const video = document.createElement('video')

    // Long enough for the frame tests, short enough for the toast to be still on show.
    const stream = await settle(manager.initializeCamera(video), 3_000)

    expect(openIds()).toEqual(opened ? [opened] : [])
    // Every camera is asked for the hidden video's size, the fallbacks' test openings too.
    expect(askedSizes()).toEqual(fake.requests.map(() => HIDDEN_VIDEO_SIZE))
    expect([...manager.busyCameras.value].sort()).toEqual(busy)
    for (const line of logs) expect(logged()).toContain(line)
    if (opened) {
      expect(stream).toBe(video.srcObject)
      expect(manager.currentStream.value).toBe(stream)
      expect(native.store().get(STORED_CAMERA_KEY)).toBe(opened)
      expect(useSettingStore().activeDevice).toBe(opened)
      expect(toasts).toEqual([])
    } else {
      expect(stream).toBeNull()
      expect(video.srcObject).toBeNull()
      expect(native.store().get(STORED_CAMERA_KEY)).toBe(stored)
      expect(toasts.map((t) => [t.kind, t.message])).toEqual([['warning', 'Warning: Could not access camera!']])
    }
  })

  it('a camera that showed no frames is never tried again by later fallbacks', async () => {
    useMedia([camera('a', 'Alpha cam', 'frameless'), camera('b', 'Beta cam', { error: 'NotReadableError' })])
    const manager = new CameraManager()
    await manager.enumerateCameras()
    const video = document.createElement('video')
    expect(await settle(manager.tryFallbackCameras(video))).toBeNull()
    const tried = fake.requests.length
    expect(await settle(manager.tryFallbackCameras(video))).toBeNull()
    expect(fake.requests.length).toBe(tried)
    expect([...manager.busyCameras.value].sort()).toEqual(['a', 'b'])
  })

  it('without media support nothing is opened', async () => {
    useMedia([])
    Object.defineProperty(navigator, 'mediaDevices', { configurable: true, get: () => undefined })
    expect(await new CameraManager().initializeCamera(document.createElement('video'))).toBeNull()
    expect(logged()).toContain('getUserMedia not supported')
  })
})

describe('camera list and availability', () => {
  it('lists video inputs by label, remembers the open camera when the stored one is gone, and greys out unusable cameras', async () => {
    useMedia([camera('c', 'Cam C', 'frameless'), camera('b', '', { error: 'NotReadableError' }), camera('a', 'Alpha cam'), camera('d', 'Delta', { error: 'NotAllowedError' })])
    native.store().set(STORED_CAMERA_KEY, 'gone')
    const manager = new CameraManager()
    const video = document.createElement('video')
    // Opened by exact id: the camera in use is not re-tested.
    video.srcObject = await navigator.mediaDevices.getUserMedia({ video: { deviceId: { exact: 'a' } } })
    manager.currentStream.value = video.srcObject as MediaStream
    await manager.enumerateCameras()
    expect(manager.cameras.value.map((c) => c.deviceId)).toEqual(['b', 'a', 'c', 'd'])
    expect(manager.currentCameraIndex.value).toBe(1)
    expect(native.store().get(STORED_CAMERA_KEY)).toBe('a')

    await settle(manager.checkCameraAvailability(video))
    expect(manager.cameraOptions.value).toEqual([
      { label: 'Camera 1', value: 'b', disabled: true },
      { label: 'Alpha cam', value: 'a', disabled: false },
      { label: 'Cam C', value: 'c', disabled: true },
      // Refused for another reason than a busy camera: not marked.
      { label: 'Delta', value: 'd', disabled: false },
    ])
    expect(logged()).toContain('Camera Cam C produced no frames — marking as unavailable')
    expect(logged()).toContain('Camera b is busy or unavailable')
    // Every test stream was closed again; only the camera in use stays open.
    expect(openIds()).toEqual(['a'])
  })
})

describe('switching, disconnection and reconnection', () => {
  it('switches to a busy camera through the fallbacks, one switch at a time', async () => {
    useMedia([camera('a', 'Alpha cam'), camera('b', 'Beta cam', { error: 'NotReadableError' }), camera('c', 'Cam C')])
    native.store().set(STORED_CAMERA_KEY, 'a')
    const manager = new CameraManager()
    const video = document.createElement('video')
    await settle(manager.initializeCamera(video))
    const switched = vi.fn()
    const first = manager.switchCamera('b', video, switched)
    const second = manager.switchCamera('c', video, switched)
    expect(manager.isCameraLoading.value).toBe(true)
    await settle(Promise.all([first, second]))
    expect(switched).toHaveBeenCalledTimes(1)
    // 'a' was stored when the fallback ran, so it was skipped: 'c' is next.
    expect(openIds()).toEqual(['c'])
    expect(askedSizes()).toEqual(fake.requests.map(() => HIDDEN_VIDEO_SIZE))
    expect(useSettingStore().activeDevice).toBe('c')
    expect(native.store().get(STORED_CAMERA_KEY)).toBe('c')
    expect(manager.currentCameraIndex.value).toBe(2)
    expect(manager.isCameraLoading.value).toBe(false)
    expect(logged()).toContain('Switch target camera failed (NotReadableError), trying fallback...')
  })

  it('an unplugged camera notifies and stops the loop; plugging one in reconnects and restarts it', async () => {
    useMedia([camera('a', 'Alpha cam')])
    useAppStates().isPresenceEnabled = true
    runtime.detections = [FACE]
    await initFaceDetection()
    const video = document.createElement('video')
    const canvas = document.createElement('canvas')
    const frames = { count: 0, hits: 0 }
    const presence = new PresenceCamera({
      video: () => video,
      canvas: () => canvas,
      counters: () => ({ incrementCount: () => frames.count++, incrementScore: () => frames.hits++ }),
    })
    presence.watchDeviceChanges()
    await settle(presence.startInPageCamera(), 1_000)
    expect(presence.loop.running).toBe(true)
    expect(frames.hits).toBeGreaterThan(0)

    fake.unplug('a')
    await flushPromises()
    expect(presence.manager.isCameraDisconnected.value).toBe(true)
    expect(presence.loop.running).toBe(false)
    expect(notifications()).toEqual([{ title: 'Warning', body: 'Camera disconnected! Please reconnect your camera to continue presence tracking.' }])
    const counted = frames.count
    await vi.advanceTimersByTimeAsync(1_000)
    expect(frames.count).toBe(counted)

    fake.plug(camera('n', 'New cam'))
    await settle(flushPromises(), 1_000)
    expect(logged()).toContain('Attempting to reconnect camera after device change')
    expect(notifications()[1]).toEqual({ title: 'Notification', body: 'Camera reconnected successfully!' })
    expect(presence.manager.isCameraDisconnected.value).toBe(false)
    expect(openIds()).toEqual(['n'])
    expect(askedSizes()).toEqual(fake.requests.map(() => HIDDEN_VIDEO_SIZE))
    expect(presence.loop.running).toBe(true)
    expect(frames.count).toBeGreaterThan(counted)
    expect(runtime.runningModes.at(-1)).toBe('VIDEO')
    presence.unwatchDeviceChanges()
    presence.stopDetection()
  })

  it('a camera that never delivers data cannot hold the start: the wait ends after 5 s and the fallbacks run', async () => {
    useMedia([camera('a', 'Alpha cam', 'frameless'), camera('b', 'Beta cam')])
    native.store().set(STORED_CAMERA_KEY, 'a')
    await initFaceDetection()
    const video = document.createElement('video')
    const presence = new PresenceCamera({ video: () => video, canvas: () => document.createElement('canvas') })
    const started = presence.startInPageCamera()
    await vi.advanceTimersByTimeAsync(9_000)
    expect(presence.loop.running).toBe(false)
    await settle(started, 6_000)
    expect(logged()).toContain('Video has no dimensions after 5s — primary camera may be busy, trying fallback...')
    // The first camera is let go: only the one in use stays open.
    expect(openIds()).toEqual(['b'])
    expect(presence.loop.running).toBe(true)
    expect(presence.manager.isCameraLoading.value).toBe(false)
    presence.stopDetection()
  })

  it('closing stops the tracks and lets go of the video', async () => {
    useMedia([camera('a', 'Alpha cam')])
    const manager = new CameraManager()
    const video = document.createElement('video')
    await settle(manager.initializeCamera(video))
    manager.stopCamera(video)
    expect(openIds()).toEqual([])
    expect(video.srcObject).toBeNull()
    expect(manager.currentStream.value).toBeNull()
  })
})

describe('detection loop', () => {
  it('analyses each new picture once, counts hits, and goes on in a hidden window that gets no animation frames', async () => {
    useMedia([camera('a', 'Alpha cam')])
    await initFaceDetection()
    const video = document.createElement('video')
    video.srcObject = await navigator.mediaDevices.getUserMedia({ video: true })
    const frames = { count: 0, hits: 0 }
    const { DetectionLoop } = await import('@/camera/detectionLoop')
    const loop = new DetectionLoop({
      video: () => video,
      canvas: () => null,
      counters: () => ({ incrementCount: () => frames.count++, incrementScore: () => frames.hits++ }),
    })
    runtime.detections = [FACE]
    loop.start()
    loop.start()
    await vi.advanceTimersByTimeAsync(330)
    // The fake picture changes every 33 ms: about ten pictures, each analysed once.
    expect(frames.count).toBeGreaterThanOrEqual(8)
    expect(frames.count).toBeLessThanOrEqual(11)
    expect(frames.hits).toBe(frames.count)
    expect(loop.ready.value).toBe(true)

    // Hidden: animation frames stop coming, also the one already asked for.
    const raf = globalThis.requestAnimationFrame
    globalThis.requestAnimationFrame = () => 0
    try {
      runtime.detections = []
      const before = frames.count
      await vi.advanceTimersByTimeAsync(1_000)
      expect(frames.count - before).toBeGreaterThanOrEqual(8)
      expect(frames.hits).toBe(before)
    } finally {
      globalThis.requestAnimationFrame = raf
    }
    loop.stop()
    expect(loop.ready.value).toBe(false)
    const stoppedAt = frames.count
    await vi.advanceTimersByTimeAsync(500)
    expect(frames.count).toBe(stoppedAt)
  })
})

describe('permission probe', () => {
  it.each<[string, FakeCamera[], boolean, string[]]>([
    ['a camera opens', [camera('a', 'Alpha cam')], true, []],
    ['the default camera is busy, another opens', [camera('a', 'A', { error: 'NotReadableError' }), camera('b', 'B')], true, []],
    ['every camera is busy', [camera('a', 'A', { error: 'NotReadableError' })], true, ['Camera is currently in use by another application.']],
    ['the user refused', [camera('a', 'A', { error: 'NotAllowedError' })], false, []],
    ['no camera at all', [], false, []],
  ])('%s', async (_name, cameras, goesOn, toastTexts) => {
    useMedia(cameras)
    expect(await probeCameraPermission()).toBe(goesOn)
    expect(toasts.map((t) => t.message)).toEqual(toastTexts)
    expect(openIds()).toEqual([])
  })
})

describe('face detector set-up', () => {
  it('builds from the page origin with the CPU delegate, video mode and a canvas of its own', async () => {
    expect(() => faceDetection()).toThrow(NOT_INITIALIZED)
    expect(await initFaceDetection()).toBeDefined()
    expect(runtime.filesetBases).toEqual([new URL('/mediapipe/wasm', window.location.href).href])
    const options = runtime.createOptions[0] as { baseOptions: Record<string, unknown>; runningMode: string; canvas: unknown }
    expect(options.baseOptions).toEqual({ modelAssetPath: new URL('/mediapipe/models/blaze_face_short_range.tflite', window.location.href).href, delegate: 'CPU' })
    expect(options.runningMode).toBe('VIDEO')
    expect(options.canvas).toBeInstanceOf(HTMLCanvasElement)
    expect(logged()).toContain(`Model file URL: ${options.baseOptions.modelAssetPath}`)
    // A new detector on every start; the one before is closed.
    await initFaceDetection()
    expect(runtime.closed).toBe(1)
  })

  it.each<[string, unknown, string]>([
    ['an error', new Error('wasm failed'), 'FaceDetector init failed: wasm failed'],
    ['an event', new Event('error'), 'FaceDetector init failed: Event type: error'],
    ['anything else', { code: 7 }, 'FaceDetector init failed: {"code":7}'],
  ])('a failure (%s) is logged and leaves no detector', async (_name, failure, line) => {
    await initFaceDetection()
    runtime.failWith = failure
    expect(await initFaceDetection()).toBeUndefined()
    expect(logged()).toContain(line)
    expect(() => faceDetection()).toThrow(NOT_INITIALIZED)
  })

  it('the loop refuses to start without a detector', () => {
    useMedia([])
    const presence = new PresenceCamera({ video: () => null, canvas: () => null })
    expect(presence.launchFaceDetectionTask()).toBe(false)
    expect(logged()).toContain('launchFaceDetectionTask: faceDetection not initialized, aborting')
  })
})

describe('detection overlay', () => {
  type Op = [string, ...unknown[]]
  function recordingCanvas(width = 320, height = 240) {
    const ops: Op[] = []
    const context = new Proxy(
      { measureText: (text: string) => ({ width: text.length * 8 }) } as Record<string, unknown>,
      {
        get(target, name: string) {
          if (name in target) {
            const value = target[name]
            return typeof value === 'function' ? (...args: unknown[]) => (ops.push([name, ...args]), (value as (...a: unknown[]) => unknown)(...args)) : value
          }
          return (...args: unknown[]) => ops.push([name, ...args])
        },
        set(target, name: string, value) {
          ops.push([`set ${name}`, value])
          target[name] = value
          return true
        },
      },
    )
    const canvas = document.createElement('canvas')
    canvas.width = width
    canvas.height = height
    vi.spyOn(canvas, 'getContext').mockReturnValue(context as unknown as CanvasRenderingContext2D)
    return { canvas, ops }
  }

  it('draws each box with its confidence above it', () => {
    const { canvas, ops } = recordingCanvas()
    drawDetections(canvas, [FACE, { categories: [{ score: 0.5 }] }, { boundingBox: { originX: 200, originY: 100, width: 50, height: 50 }, categories: [] }])
    expect(ops).toEqual([
      ['clearRect', 0, 0, 320, 240],
      ['set lineWidth', 3],
      ['set strokeStyle', '#00FF00'],
      ['set font', '16px system-ui, -apple-system, Segoe UI, Roboto, Helvetica, Arial, sans-serif'],
      ['set textBaseline', 'top'],
      ['strokeRect', 10, 40, 100, 120],
      ['measureText', '92.3%'],
      ['set fillStyle', 'rgba(0, 0, 0, 0.6)'],
      ['fillRect', 10, 16, 48, 24],
      ['set fillStyle', '#FFFFFF'],
      ['fillText', '92.3%', 14, 20],
      // The detection without a box draws nothing; the one without a category reads 0.
      ['strokeRect', 200, 100, 50, 50],
      ['measureText', '0.0%'],
      ['set fillStyle', 'rgba(0, 0, 0, 0.6)'],
      ['fillRect', 200, 76, 40, 24],
      ['set fillStyle', '#FFFFFF'],
      ['fillText', '0.0%', 204, 80],
    ])
  })

  it('a box at the top edge keeps its label inside the canvas; no detections only clears', () => {
    const { canvas, ops } = recordingCanvas()
    drawDetections(canvas, [{ boundingBox: { originX: 5, originY: 3, width: 40, height: 40 }, categories: [{ score: 1 }] }])
    expect(ops.filter(([name]) => name === 'fillRect' || name === 'fillText')).toEqual([
      ['fillRect', 5, 0, 56, 24],
      ['fillText', '100.0%', 9, 0],
    ])
    ops.length = 0
    drawDetections(canvas, [])
    expect(ops).toEqual([['clearRect', 0, 0, 320, 240]])
    ops.length = 0
    clearCanvas(canvas)
    expect(ops).toEqual([['clearRect', 0, 0, 320, 240]])
  })

  it('takes the video picture size as pixels and its shown size as size', () => {
    useMedia([])
    const canvas = document.createElement('canvas')
    const video = document.createElement('video')
    Object.defineProperty(video, 'videoWidth', { value: 640 })
    Object.defineProperty(video, 'videoHeight', { value: 480 })
    Object.defineProperty(video, 'clientWidth', { value: 320 })
    Object.defineProperty(video, 'clientHeight', { value: 240 })
    resizeCanvasToVideo(video, canvas)
    expect([canvas.width, canvas.height, canvas.style.width, canvas.style.height]).toEqual([640, 480, '320px', '240px'])
  })
})

describe('presence from the in-page detector', () => {
  async function mountPresence(duration: number) {
    const { default: PresenceRecorder } = await import('@/components/session/PresenceRecorder.vue')
    const userStore = useUserStore()
    userStore.phase = 2
    const session = useSessionStore()
    session.active_session_timer = duration
    const slots: unknown[][] = []
    const Host = defineComponent({
      setup: () => () =>
        h(PresenceRecorder, {
          modelValue: [],
          duration,
          onDetectUpdate: (s: unknown[]) => slots.push([...s]),
        }),
    })
    const wrapper = mount(Host, { attachTo: document.body })
    return { wrapper, slots }
  }

  it('off macOS, frames with a face fill the slot with 100 and frames without one with 0; leaving closes the camera', async () => {
    useMedia([camera('a', 'Alpha cam')])
    useAppStates().platform = 'linux'
    runtime.detections = [FACE]
    const { wrapper, slots } = await mountPresence(60)
    // One sample a second from the start; the fifth completes the first slot.
    await vi.advanceTimersByTimeAsync(5_000)
    expect(logged()).toContain('Initiating Face Detection')
    expect(native.callsOf('start_presence_detector')).toEqual([])
    expect(usePresenceStore().totalIndex).toBe(12)
    expect(slots[0]![0]).toBe(100)

    runtime.detections = []
    useSessionStore().active_session_timer = 54
    await vi.advanceTimersByTimeAsync(5_000)
    expect(slots.at(-1)![1]).toBe(0)
    expect(openIds()).toEqual(['a'])

    wrapper.unmount()
    await flushPromises()
    expect(openIds()).toEqual([])
    const calls = runtime.detectCalls
    await vi.advanceTimersByTimeAsync(2_000)
    expect(runtime.detectCalls).toBe(calls)
  })

  /** Moves the fake clock on until `done` holds (at most `limitMs`). */
  async function advanceUntil(done: () => boolean, limitMs = 20_000) {
    for (let spent = 0; !done() && spent < limitMs; spent += 250) await vi.advanceTimersByTimeAsync(250)
    expect(done()).toBe(true)
  }
  const requested = (deviceId: string) =>
    fake.requests.some((r) => (r.video as { deviceId?: { exact?: string } } | undefined)?.deviceId?.exact === deviceId)

  it('after the 5 s fallback only the camera in use is open; unplugging the first one changes nothing', async () => {
    useMedia([camera('a', 'Alpha cam', 'frameless'), camera('b', 'Beta cam')])
    native.store().set(STORED_CAMERA_KEY, 'a')
    useAppStates().platform = 'linux'
    runtime.detections = [FACE]
    const { wrapper } = await mountPresence(60)
    const recorder = wrapper.findComponent({ name: 'PresenceRecorder' }).vm as unknown as { camera: PresenceCamera }
    await advanceUntil(() => recorder.camera.loop.running)
    expect(logged()).toContain('Fallback camera Beta cam succeeded')
    expect(openIds()).toEqual(['b'])

    fake.unplug('a')
    await vi.advanceTimersByTimeAsync(1_000)
    expect(notifications()).toEqual([])
    expect(recorder.camera.manager.isCameraDisconnected.value).toBe(false)
    expect(recorder.camera.loop.running).toBe(true)

    wrapper.unmount()
    await flushPromises()
    expect(openIds()).toEqual([])
  })

  it('leaving during the fallback scan opens no further camera and leaves none open', async () => {
    useMedia([camera('a', 'Alpha cam', 'frameless'), camera('b', 'Beta cam', 'frameless'), camera('c', 'Cam C')])
    native.store().set(STORED_CAMERA_KEY, 'a')
    useAppStates().platform = 'linux'
    const { wrapper } = await mountPresence(60)
    // The scan is testing Beta cam for frames when the page goes.
    await advanceUntil(() => requested('b'))
    wrapper.unmount()
    await vi.advanceTimersByTimeAsync(10_000)
    expect(openIds()).toEqual([])
    expect(requested('c')).toBe(false)
    expect(notifications()).toEqual([])
  })

  it('a camera found by the scan after the page went is closed at once', async () => {
    useMedia([camera('a', 'Alpha cam', 'frameless'), camera('c', 'Cam C')])
    native.store().set(STORED_CAMERA_KEY, 'a')
    useAppStates().platform = 'linux'
    // Cam C takes its time to open: the page goes meanwhile.
    let open!: () => void
    const opening = new Promise<void>((resolve) => (open = resolve))
    const getUserMedia = fake.getUserMedia.bind(fake)
    fake.getUserMedia = async (constraints) => {
      const stream = await getUserMedia(constraints)
      if ((constraints.video as { deviceId?: { exact?: string } } | undefined)?.deviceId?.exact === 'c') await opening
      return stream
    }
    const { wrapper } = await mountPresence(60)
    await advanceUntil(() => requested('c'))
    wrapper.unmount()
    open()
    await vi.advanceTimersByTimeAsync(10_000)
    expect(openIds()).toEqual([])
    expect(logged()).not.toContain('Fallback camera Cam C succeeded')
  })

  it('a refused camera records nothing', async () => {
    useMedia([camera('a', 'Alpha cam', { error: 'NotAllowedError' })])
    useAppStates().platform = 'linux'
    const { wrapper, slots } = await mountPresence(60)
    await vi.advanceTimersByTimeAsync(6_000)
    expect(runtime.createOptions).toEqual([])
    expect(slots).toEqual([])
    expect(useAppStates().isPresenceEnabled).toBe(false)
    wrapper.unmount()
  })

  it('the preview shows the camera choice, greys out a frameless camera and switches with the dialog locked', async () => {
    useMedia([camera('a', 'Alpha cam'), camera('b', 'Beta cam', 'frameless'), camera('c', 'Cam C')])
    native.store().set(STORED_CAMERA_KEY, 'a')
    useAppStates().platform = 'linux'
    const { wrapper } = await mountPresence(60)
    await vi.advanceTimersByTimeAsync(1_000)
    const recorder = wrapper.findComponent({ name: 'PresenceRecorder' })
    ;(recorder.vm as unknown as { showPreview: () => void }).showPreview()
    await vi.advanceTimersByTimeAsync(3_000)
    await nextTick()
    const dialog = () => document.querySelector('[data-test="camera-preview"]')
    expect(dialog()?.textContent).toContain('Camera Preview')
    const options = [...document.querySelectorAll<HTMLOptionElement>('[data-test="camera-select"] option')]
    expect(options.map((o) => [o.textContent?.trim(), o.disabled])).toEqual([
      ['Alpha cam', false],
      ['Beta cam', true],
      ['Cam C', false],
    ])
    expect(document.querySelector('[data-test="preview-status"]')?.textContent).toBe('Presence detection is active.')

    useSettingStore().activeDevice = 'c'
    await nextTick()
    expect(document.querySelector('[data-test="preview-status"]')?.textContent).toBe('Loading camera...')
    expect((document.querySelector('[data-test="preview-close"]') as HTMLButtonElement).disabled).toBe(true)
    await vi.advanceTimersByTimeAsync(4_000)
    await nextTick()
    expect(openIds()).toEqual(['c'])
    expect(native.store().get(STORED_CAMERA_KEY)).toBe('c')
    expect((document.querySelector('[data-test="preview-close"]') as HTMLButtonElement).disabled).toBe(false)
    ;(document.querySelector('[data-test="preview-close"]') as HTMLButtonElement).click()
    await nextTick()
    expect(dialog()).toBeNull()
    wrapper.unmount()
  })
})
