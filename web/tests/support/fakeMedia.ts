// A stand-in for the system's cameras in page tests: `navigator.mediaDevices` with cameras that
// open and deliver a picture, open but never show one, or refuse with a named DOMException; and
// video elements whose picture size, data state and clock follow the stream they play.

export type CameraBehaviour = 'frames' | 'frameless' | { error: string }

export interface FakeCamera {
  deviceId: string
  label: string
  behaviour: CameraBehaviour
}

export class FakeTrack extends EventTarget {
  readonly kind = 'video'
  readyState: 'live' | 'ended' = 'live'
  constructor(readonly deviceId: string) {
    super()
  }
  getSettings(): { deviceId: string } {
    return { deviceId: this.deviceId }
  }
  /** Stopping a track ourselves fires no `ended` (as in browsers). */
  stop(): void {
    this.readyState = 'ended'
  }
  /** The device went away: the track ends and says so. */
  end(): void {
    this.readyState = 'ended'
    this.dispatchEvent(new Event('ended'))
  }
}

export class FakeStream {
  readonly tracks: FakeTrack[]
  constructor(
    readonly camera: FakeCamera,
    readonly delivers: boolean,
  ) {
    this.tracks = [new FakeTrack(camera.deviceId)]
  }
  getTracks(): FakeTrack[] {
    return this.tracks
  }
  getVideoTracks(): FakeTrack[] {
    return this.tracks
  }
  get live(): boolean {
    return this.tracks.some((track) => track.readyState === 'live')
  }
}

function domError(name: string): Error {
  return typeof DOMException === 'function' ? new DOMException(`${name} for the test`, name) : Object.assign(new Error(name), { name })
}

export const FRAME_WIDTH = 640
export const FRAME_HEIGHT = 480

export class FakeMedia extends EventTarget {
  cameras: FakeCamera[] = []
  /** Every stream handed out, in order. */
  readonly opened: FakeStream[] = []
  /** The constraints of every getUserMedia call, in order. */
  readonly requests: MediaStreamConstraints[] = []

  constructor(cameras: FakeCamera[] = []) {
    super()
    this.cameras = [...cameras]
  }

  async enumerateDevices(): Promise<MediaDeviceInfo[]> {
    const devices = this.cameras.map((camera) => ({ deviceId: camera.deviceId, label: camera.label, kind: 'videoinput', groupId: '' }))
    return [{ deviceId: 'mic', label: 'Microphone', kind: 'audioinput', groupId: '' }, ...devices] as unknown as MediaDeviceInfo[]
  }

  async getUserMedia(constraints: MediaStreamConstraints): Promise<MediaStream> {
    this.requests.push(JSON.parse(JSON.stringify(constraints)))
    const video = constraints.video
    let camera: FakeCamera | undefined
    if (typeof video === 'object' && video && video.deviceId) {
      const wanted = (video.deviceId as { exact?: string }).exact
      camera = this.cameras.find((entry) => entry.deviceId === wanted)
      if (!camera) throw domError('OverconstrainedError')
    } else {
      // "Any camera": the system's own first camera (not the label order).
      camera = this.cameras[0]
      if (!camera) throw domError('NotFoundError')
    }
    if (typeof camera.behaviour === 'object') throw domError(camera.behaviour.error)
    const stream = new FakeStream(camera, camera.behaviour === 'frames')
    this.opened.push(stream)
    return stream as unknown as MediaStream
  }

  /** Streams handed out that are still open. */
  openStreams(): FakeStream[] {
    return this.opened.filter((stream) => stream.live)
  }

  unplug(deviceId: string): void {
    this.cameras = this.cameras.filter((camera) => camera.deviceId !== deviceId)
    for (const stream of this.opened) if (stream.camera.deviceId === deviceId && stream.live) stream.tracks.forEach((t) => t.end())
    this.dispatchEvent(new Event('devicechange'))
  }

  plug(camera: FakeCamera): void {
    this.cameras.push(camera)
    this.dispatchEvent(new Event('devicechange'))
  }
}

const sources = new WeakMap<HTMLMediaElement, unknown>()
const playing = (element: HTMLMediaElement): FakeStream | undefined => {
  const source = sources.get(element)
  return source instanceof FakeStream && source.delivers && source.live ? source : undefined
}

interface Installed {
  media: FakeMedia
  restore: () => void
}

/**
 * Installs `media` as navigator.mediaDevices and makes video elements play fake streams: a
 * delivering stream gives a 640 × 480 picture, data, and a clock that moves with (fake) time.
 */
export function installFakeMedia(media: FakeMedia): Installed {
  const proto = HTMLMediaElement.prototype
  const videoProto = HTMLVideoElement.prototype
  const saved = new Map<object, Map<string, PropertyDescriptor | undefined>>()
  const define = (target: object, name: string, descriptor: PropertyDescriptor) => {
    let own = saved.get(target)
    if (!own) saved.set(target, (own = new Map()))
    if (!own.has(name)) own.set(name, Object.getOwnPropertyDescriptor(target, name))
    Object.defineProperty(target, name, { configurable: true, ...descriptor })
  }
  define(proto, 'srcObject', {
    get(this: HTMLMediaElement) {
      return sources.get(this) ?? null
    },
    set(this: HTMLMediaElement, value: unknown) {
      if (value === null || value === undefined) sources.delete(this)
      else sources.set(this, value)
      if (playing(this)) queueMicrotask(() => this.dispatchEvent(new Event('loadeddata')))
    },
  })
  define(proto, 'readyState', { get(this: HTMLMediaElement) { return playing(this) ? 4 : 0 } })
  define(proto, 'currentTime', {
    get(this: HTMLMediaElement) {
      return playing(this) ? Math.floor(performance.now() / 33) * 0.033 : 0
    },
    set() {},
  })
  define(proto, 'play', { value: () => Promise.resolve(), writable: true })
  define(proto, 'pause', { value: () => {}, writable: true })
  define(proto, 'load', { value: () => {}, writable: true })
  define(videoProto, 'videoWidth', { get(this: HTMLVideoElement) { return playing(this) ? FRAME_WIDTH : 0 } })
  define(videoProto, 'videoHeight', { get(this: HTMLVideoElement) { return playing(this) ? FRAME_HEIGHT : 0 } })

  const previous = Object.getOwnPropertyDescriptor(navigator, 'mediaDevices')
  Object.defineProperty(navigator, 'mediaDevices', { configurable: true, get: () => media })
  return {
    media,
    restore: () => {
      for (const [target, names] of saved) {
        for (const [name, descriptor] of names) {
          if (descriptor) Object.defineProperty(target, name, descriptor)
          else delete (target as Record<string, unknown>)[name]
        }
      }
      if (previous) Object.defineProperty(navigator, 'mediaDevices', previous)
      else delete (navigator as unknown as Record<string, unknown>).mediaDevices
    },
  }
}

export const camera = (deviceId: string, label: string, behaviour: CameraBehaviour = 'frames'): FakeCamera => ({ deviceId, label, behaviour })
