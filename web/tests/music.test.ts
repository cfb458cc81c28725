import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { FakeNative } from './support/fakeNative'
import { assetUrl } from '@/native'
import { progressEntry, progressLabel } from '@/music/downloads'
import {
  formatMinutes,
  formatPlayerTime,
  miniDefaultTrack,
  nextTrackId,
  prevTrackId,
  pressLock,
  progressPercent,
  sessionDefaultTrack,
  tracksOf,
  type Track,
} from '@/music/tracks'
import { resetTrackPaths, setAudioFactory, useTrackStore, type PlayerAudio } from '@/stores/trackStore'

const T = (id: number, extra: Partial<Track> = {}): Track => ({ id, title: `T${id}`, filename: `t${id}.mp3`, downloaded: true, ...extra })
const THREE = [T(1), T(2, { downloaded: false }), T(3)]

describe('next and previous track', () => {
  // tracks, playing, repeat, next, prev
  const CASES: [string, Track[], number | null, 'off' | 'all', number | null | undefined, number | undefined][] = [
    ['no tracks', [], null, 'off', undefined, undefined],
    ['nothing playing', THREE, null, 'off', 1, 3],
    ['first playing, repeat off', THREE, 1, 'off', 2, 1],
    ['first playing, repeat all', THREE, 1, 'all', 2, 3],
    ['middle (not downloaded) is a step too', THREE, 2, 'off', 3, 1],
    ['last playing, repeat off ends', THREE, 3, 'off', null, 2],
    ['last playing, repeat all wraps', THREE, 3, 'all', 1, 2],
    ['unknown id, repeat off', THREE, 99, 'off', 1, 1],
    ['unknown id, repeat all', THREE, 99, 'all', 1, 3],
    ['single track, repeat all', [T(7)], 7, 'all', 7, 7],
  ]
  it.each(CASES)('%s', (_name, tracks, playing, repeat, next, prev) => {
    expect(nextTrackId(tracks, playing, repeat)).toBe(next)
    expect(prevTrackId(tracks, playing, repeat)).toBe(prev)
  })
})

describe('time formats', () => {
  const CASES: [unknown, string, string][] = [
    [0, '0:00', '0:00'],
    [5.9, '0:05', '0:05'],
    [65, '1:05', '1:05'],
    [3599, '59:59', '59:59'],
    [3600, '60:00', '1:00:00'],
    [3725, '62:05', '1:02:05'],
    [-1, '0:00', '0:00'],
    [Infinity, '0:00', '0:00'],
    [Number.NaN, '0:00', '0:00'],
    [undefined, '0:00', '0:00'],
  ]
  it.each(CASES)('%s s → library %s, mini %s', (seconds, library, mini) => {
    expect(formatMinutes(seconds)).toBe(library)
    expect(formatPlayerTime(seconds)).toBe(mini)
  })

  it.each([
    [30, 60, 50],
    [90, 60, 100],
    [10, 0, 0],
    [10, Infinity, 0],
  ])('progress %s of %s is %s %%', (current, length, percent) => {
    expect(progressPercent(current, length)).toBe(percent)
  })
})

describe('400 ms press lock', () => {
  it.each([
    ['second press at 399 ms is ignored', [0, 399], [true, false]],
    ['second press at 400 ms counts', [0, 400], [true, true]],
    ['ignored presses do not extend the lock', [0, 200, 399, 400, 799, 800], [true, false, false, true, false, true]],
  ])('%s', (_name, times, accepted) => {
    let now = 0
    const unlocked = pressLock(400, () => now)
    expect(times.map((t) => ((now = t), unlocked()))).toEqual(accepted)
  })
})

describe('catalogue helpers', () => {
  it('reads the catalogue from the envelope or a bare list and picks default tracks', () => {
    const list = [T(1, { downloaded: false }), T(2, { filename: null }), T(3)]
    expect(tracksOf({ data: list }).map((t) => t.id)).toEqual([1, 2, 3])
    expect(tracksOf(list).map((t) => t.id)).toEqual([1, 2, 3])
    expect(tracksOf({ data: 'x' })).toEqual([])
    expect(sessionDefaultTrack(list)?.id).toBe(3)
    expect(sessionDefaultTrack([T(2, { filename: null })])?.id).toBe(2)
    expect(miniDefaultTrack(list)?.id).toBe(3)
    expect(miniDefaultTrack([T(1, { downloaded: false }), T(2, { filename: null })])?.id).toBe(1)
    expect(miniDefaultTrack([T(2, { filename: null, downloaded: false })])?.id).toBe(2)
  })

  it('keeps only numeric progress fields and labels the percentage', () => {
    expect(progressEntry({ trackId: '4', downloaded: 400, total: null })).toEqual({ trackId: 4, entry: { downloaded: 400 } })
    expect(progressEntry({ trackId: 4, downloaded: 400, total: 1000, percent: 40 })!.entry).toEqual({ downloaded: 400, total: 1000, percent: 40 })
    expect(progressEntry({ trackId: 'x' })).toBeUndefined()
    expect(progressLabel({ percent: 39.9 })).toBe('39%')
    expect(progressLabel({})).toBe('0%')
  })

  it('builds asset addresses with the whole path as one encoded segment', () => {
    expect(assetUrl('/home/ann/.local/share/app/audio/rain drop.mp3')).toBe(
      'asset://localhost/%2Fhome%2Fann%2F.local%2Fshare%2Fapp%2Faudio%2Frain%20drop.mp3',
    )
  })
})

class FakeAudio implements PlayerAudio {
  static made: FakeAudio[] = []
  currentTime = 0
  duration = Number.NaN
  playing = false
  refuse = false
  private readonly listeners = new Map<string, (() => void)[]>()
  private release: (() => void) | undefined
  holdStart = false
  constructor(public src: string) {
    FakeAudio.made.push(this)
  }
  play() {
    if (this.refuse) return Promise.reject(new Error('NotAllowedError'))
    if (this.holdStart) return new Promise<void>((resolve) => (this.release = () => ((this.playing = true), resolve())))
    this.playing = true
    return Promise.resolve()
  }
  finishStart() {
    this.release?.()
  }
  pause() {
    this.playing = false
  }
  addEventListener(type: string, listener: () => void) {
    this.listeners.set(type, [...(this.listeners.get(type) ?? []), listener])
  }
  fire(type: string) {
    for (const l of this.listeners.get(type) ?? []) l()
  }
}

describe('track store (audio owner)', () => {
  let native: FakeNative
  let toMini: unknown[]
  beforeEach(() => {
    setActivePinia(createPinia())
    resetTrackPaths()
    FakeAudio.made = []
    setAudioFactory((url) => new FakeAudio(url))
    native = new FakeNative().install('main')
    native.window('mini')
    toMini = []
    void native.window('mini').listen('music-status', (m) => toMini.push({ status: m.payload }))
    void native.window('mini').listen('music-progress', (m) => toMini.push({ progress: m.payload }))
    native.handle('plugin:path|audio_dir', () => '/data/audio/')
    native.handle('get_tracks', () => ({ data: THREE, meta: {} }))
    native.handle('download_track', (args) => `/data/audio/fresh-${args.trackId}.mp3`)
    vi.spyOn(console, 'warn').mockImplementation(() => {})
  })
  afterEach(() => {
    FakeNative.uninstall()
    vi.restoreAllMocks()
  })

  const current = () => FakeAudio.made[FakeAudio.made.length - 1]!

  it('plays the file from the audio folder, reports status and progress, and moves on at the end', async () => {
    const store = useTrackStore()
    await store.fetch()
    store.setPlaying(1)
    await flushPromises()
    expect(current().src).toBe(assetUrl('/data/audio/t1.mp3'))
    expect(current().playing).toBe(true)
    current().currentTime = 12
    ;(current() as { duration: number }).duration = 200
    current().fire('timeupdate')
    expect([store.currentTime, store.audioDuration]).toEqual([12, 200])
    current().fire('ended')
    await flushPromises()
    expect(store.playingId).toBe(2)
    expect(FakeAudio.made).toHaveLength(2)
    expect(FakeAudio.made[0]!.src).toBe('')
    expect(toMini).toEqual([
      { status: { playingId: 1, repeat: 'off', paused: false } },
      { progress: { currentTime: 12, duration: 200 } },
      { status: { playingId: 2, repeat: 'off', paused: false } },
    ])
  })

  it('plays a track downloaded in this run from the path download_track answered', async () => {
    const store = useTrackStore()
    await store.fetch()
    store.markDownloaded(2, '/data/audio/fresh-2.mp3')
    store.setPlaying(2)
    await flushPromises()
    expect(current().src).toBe(assetUrl('/data/audio/fresh-2.mp3'))
    expect(store.tracks.find((t) => t.id === 2)!.downloaded).toBe(true)
  })

  it('ends after the last track with repeat off and starts over with repeat all', async () => {
    const store = useTrackStore()
    await store.fetch()
    store.setPlaying(3)
    await flushPromises()
    current().fire('ended')
    await flushPromises()
    expect(store.playingId).toBeNull()
    expect(current().playing).toBe(false)
    store.setRepeat('all')
    store.setPlaying(3)
    await flushPromises()
    current().fire('ended')
    await flushPromises()
    expect(store.playingId).toBe(1)
  })

  it('playPrev on the first track restarts it from the beginning', async () => {
    const store = useTrackStore()
    await store.fetch()
    store.setPlaying(1)
    await flushPromises()
    const first = current()
    first.currentTime = 90
    store.playPrev()
    await flushPromises()
    expect(store.playingId).toBe(1)
    expect(FakeAudio.made).toHaveLength(2)
    expect(first.playing).toBe(false)
    expect(first.src).toBe('')
    expect(current().src).toBe(assetUrl('/data/audio/t1.mp3'))
    expect(current().playing).toBe(true)
    expect(store.currentTime).toBe(0)
  })

  it('a pause during a pending start waits for the start; stop clears the track', async () => {
    const store = useTrackStore()
    await store.fetch()
    setAudioFactory((url) => Object.assign(new FakeAudio(url), { holdStart: true }))
    store.setPlaying(1)
    await flushPromises()
    const pausing = store.pause()
    await flushPromises()
    expect(store.isPaused).toBe(false)
    current().finishStart()
    await pausing
    expect(store.isPaused).toBe(true)
    expect(current().playing).toBe(false)
    expect(toMini.at(-1)).toEqual({ status: { playingId: 1, repeat: 'off', paused: true } })
    store.stop()
    expect([store.playingId, store.isPaused]).toEqual([null, false])
  })

  it('a refused start is ignored and keeps the track as playing', async () => {
    const store = useTrackStore()
    await store.fetch()
    setAudioFactory((url) => Object.assign(new FakeAudio(url), { refuse: true }))
    store.setPlaying(3)
    await flushPromises()
    expect(store.playingId).toBe(3)
    expect(current().playing).toBe(false)
  })

  it('a window that is not the owner never makes sound or reports', async () => {
    const store = useTrackStore()
    await store.fetch()
    store.setAudioOwner(false)
    store.setPlaying(1)
    store.toggleRepeat()
    await flushPromises()
    expect(FakeAudio.made).toEqual([])
    expect(toMini).toEqual([])
  })
})
