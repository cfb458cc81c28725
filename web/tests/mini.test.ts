import { afterEach, beforeAll, beforeEach, describe, expect, it } from 'vitest'
import { flushPromises, type VueWrapper } from '@vue/test-utils'
import { FakeNative } from './support/fakeNative'
import { mountWith, openPage, setUpPage, tearDownPage, until, type PageRig } from './support/pageRig'
import { formatMiniCountdown, isReloadKey, ringFraction, startsDrag } from '@/mini/mini'
import { PARSERS } from '@/windows/windowEvents'
import { claimAudio } from '@/session/music'
import { resetTrackPaths, setAudioFactory, useTrackStore, type PlayerAudio } from '@/stores/trackStore'
import { useMiniStore } from '@/stores/miniStore'
import SessionMusic from '@/components/music/SessionMusic.vue'

describe('window event payloads', () => {
  it.each([
    ['music-control', { type: 'play', id: 4 }, { type: 'play', id: 4 }],
    ['music-control', { type: 'play', id: '4' }, undefined],
    ['music-control', { type: 'repeat', value: 'all' }, { type: 'repeat', value: 'all' }],
    ['music-control', { type: 'repeat', value: 'one' }, undefined],
    ['music-control', { type: 'next', extra: 1 }, { type: 'next' }],
    ['music-control', { type: 'shuffle' }, undefined],
    ['music-control', null, undefined],
    ['music-status', { playingId: null, repeat: 'x', paused: 'no' }, { playingId: null }],
    ['music-status', { playingId: 3, repeat: 'all', paused: true }, { playingId: 3, repeat: 'all', paused: true }],
    ['music-progress', { currentTime: 5 }, { currentTime: 5, duration: 0 }],
    ['presence-feed', { presence: 51.25, presenceData: [10, null, 'x'], presenceIndex: 2 }, { presence: 51.25, presenceData: [10, null, null], presenceIndex: 2 }],
    ['presence-feed', { presenceData: 'nope' }, {}],
    ['participant-feed', { data: [{ id: 1 }] }, { data: [{ id: 1 }] }],
    ['participant-feed', { data: {} }, undefined],
    ['task_completed', { data: 7, is_completed: true }, { data: 7, is_completed: true }],
    ['task_completed', { data: 7, is_completed: 1 }, undefined],
  ] as const)('%s %j → %j', (event, payload, parsed) => {
    expect(PARSERS[event](payload)).toEqual(parsed)
  })
})

describe('mini countdown and window rules', () => {
  it.each([
    [5400, '90:00', 1],
    [2700, '45:00', 0.5],
    [59, '00:59', 59 / 5400],
    [0, '00:00', 0],
    [-3, '00:00', 0],
  ])('%s s shows %s', (seconds, text, ring) => {
    expect(formatMiniCountdown(seconds)).toBe(text)
    expect(ringFraction(seconds, 5400)).toBeCloseTo(ring)
  })

  it('fills the ring without a duration and clamps above it', () => {
    expect(ringFraction(100, 0)).toBe(1)
    expect(ringFraction(7000, 5400)).toBe(1)
  })

  it('drags only on a plain primary press outside controls', () => {
    document.body.innerHTML = '<div id="free"><span id="in"></span></div><button id="b"><i id="bi"></i></button><div role="tab" id="t"></div><input id="i">'
    const at = (id: string, button = 0, detail = 1) => startsDrag({ button, detail, target: document.getElementById(id) })
    expect([at('free'), at('in'), at('bi'), at('b'), at('t'), at('i'), at('free', 2), at('free', 0, 2)]).toEqual([
      true, true, false, false, false, false, false, false,
    ])
    expect([isReloadKey({ key: 'F5', ctrlKey: false }), isReloadKey({ key: 'r', ctrlKey: true }), isReloadKey({ key: 'r', ctrlKey: false })]).toEqual([
      true, true, false,
    ])
  })
})

let native: FakeNative
let http: PageRig['http']
let wrapper: VueWrapper | undefined
let toMain: { event: string; payload: unknown }[]

const TRACKS = [
  { id: 1, title: 'Rain', author: null, duration: '3:00', filename: 'rain.mp3', downloaded: true },
  { id: 2, title: 'Waves', author: 'Sea', duration: '4:00', filename: 'waves.mp3', downloaded: false },
]

beforeAll(async () => {
  await import('@/pages/MiniPage.vue')
}, 60_000)

beforeEach(() => {
  ;({ native, http } = setUpPage({ window: 'mini', settleTurns: 10 }))
  resetTrackPaths()
  native.handle('get_tracks', () => ({ data: TRACKS }))
  native.handle('plugin:path|audio_dir', () => '/data/audio')
  toMain = []
  for (const event of ['task_completed', 'music-control', 'music-status-request']) {
    void native.window('main').listen(event, (m) => toMain.push({ event, payload: m.payload }))
  }
  http.on('GET /api/v1/sessions/5', {
    body: {
      data: { id: 5, type: 'standard', time_left: 5400, duration: 90, time_end: '10:30 AM', participants: [{ id: 3 }] },
      meta: { user_participation: { id: 9, joined_at: '9:00 AM', time_left: 10 } },
    },
  })
  http.on('GET /api/v1/sessions/5/tasks', {
    body: { data: [{ id: 11, context: 'Write', is_completed: false }, { id: 12, context: 'Read', is_completed: true }] },
  })
  http.on('PUT /api/v1/tasks/11', { body: { data: null } })
})
afterEach(async () => {
  wrapper = undefined
  await tearDownPage()
})

async function openMini() {
  wrapper = await openPage('/mini/5')
  await until(() => wrapper!.find('[data-test="mini-session"]').exists())
}

describe('mini window page', () => {
  it('shows the countdown as MM:SS, follows ticks, task dots and the presence feed', async () => {
    await openMini()
    expect(wrapper!.find('[data-test="mini-countdown"]').text()).toBe('90:00')
    expect(useMiniStore().participants).toEqual([{ id: 3 }])
    expect(wrapper!.findAll('[data-test="task-dots"] .dot').map((d) => d.classes().includes('filled'))).toEqual([false, true])
    native.nativeEmit('timer-tick', { remaining: 61 })
    await native.window('main').emitTo('mini', 'presence-feed', { presence: 50, presenceData: [50, null], presenceIndex: 1 })
    await native.window('main').emitTo('mini', 'participant-feed', { data: [{ id: 4 }] })
    await flushPromises()
    expect(wrapper!.find('[data-test="mini-countdown"]').text()).toBe('01:01')
    expect(useMiniStore().participants).toEqual([{ id: 4 }])
    expect(wrapper!.find('[data-test="bar"]').exists()).toBe(true)
  })

  it('a tick reaches the backend first and then the main window; a refused one is undone', async () => {
    await openMini()
    await wrapper!.find('[data-test="mini-tab-tasks"]').trigger('click')
    const box = () => wrapper!.find('[data-task="11"]')
    await box().setValue(true)
    await until(() => toMain.length === 1)
    expect(http.sent.filter((r) => r.method === 'PUT').map((r) => [r.path, r.body])).toEqual([['/api/v1/tasks/11', { is_completed: true }]])
    expect(toMain).toEqual([{ event: 'task_completed', payload: { data: 11, is_completed: true } }])
    http.on('PUT /api/v1/tasks/11', { status: 500, body: { message: 'no' } })
    await box().setValue(false)
    await until(() => http.sent.filter((r) => r.method === 'PUT').length === 2)
    await flushPromises()
    expect((box().element as HTMLInputElement).checked).toBe(true)
    expect(toMain).toHaveLength(1)
  })

  it('swallows F5 and Ctrl+R and the context menu outside inputs', async () => {
    await openMini()
    const key = (init: KeyboardEventInit) => {
      const event = new KeyboardEvent('keydown', { ...init, cancelable: true, bubbles: true })
      window.dispatchEvent(event)
      return event.defaultPrevented
    }
    expect([key({ key: 'F5' }), key({ key: 'r', ctrlKey: true }), key({ key: 'a' })]).toEqual([true, true, false])
    const menu = (target: Element) => {
      const event = new MouseEvent('contextmenu', { cancelable: true, bubbles: true })
      target.dispatchEvent(event)
      return event.defaultPrevented
    }
    const input = document.createElement('input')
    document.body.appendChild(input)
    expect([menu(wrapper!.find('[data-test="mini-session"]').element), menu(input)]).toEqual([true, false])
  })

  it('music tab asks main for its status, sends play to main and shows what main reports', async () => {
    await openMini()
    await wrapper!.find('[data-test="mini-tab-music"]').trigger('click')
    await until(() => wrapper!.find('[data-test="mini-track-title"]').exists())
    expect(toMain).toEqual([{ event: 'music-status-request', payload: {} }])
    expect(useTrackStore().isAudioOwner).toBe(false)
    expect(wrapper!.find('[data-test="mini-track-title"]').text()).toBe('Rain')
    await wrapper!.find('[data-test="mini-play"]').trigger('click')
    await wrapper!.find('[data-test="mini-play"]').trigger('click') // inside the 400 ms lock
    await flushPromises()
    expect(toMain.slice(1)).toEqual([{ event: 'music-control', payload: { type: 'play', id: 1 } }])
    await native.window('main').emitTo('mini', 'music-status', { playingId: 1, repeat: 'all', paused: false })
    await native.window('main').emitTo('mini', 'music-progress', { currentTime: 65, duration: 3700 })
    await flushPromises()
    expect(wrapper!.find('[data-test="mini-play"]').attributes('aria-label')).toBe('Pause')
    expect(wrapper!.find('[data-test="mini-elapsed"]').text()).toBe('1:05')
    expect(wrapper!.find('[data-test="mini-length"]').text()).toBe('1:01:40')
    expect(wrapper!.find('[data-test="mini-repeat"]').classes()).toContain('lit')
    await native.window('main').emitTo('mini', 'music-status', { playingId: null })
    await flushPromises()
    expect(wrapper!.find('[data-test="mini-elapsed"]').text()).toBe('0:00')
  })

  it('a download started in the mini window shows its progress there', async () => {
    let finish!: (path: string) => void
    native.handle('download_track', () => new Promise<string>((resolve) => (finish = resolve)))
    await openMini()
    await wrapper!.find('[data-test="mini-tab-music"]').trigger('click')
    await until(() => wrapper!.find('[data-test="mini-list"]').exists())
    await wrapper!.find('[data-test="mini-list"]').trigger('click')
    await wrapper!.find('[data-test="mini-download"]').trigger('click')
    native.nativeEmit('download-progress', { trackId: 2, downloaded: 400, total: 1000, percent: 40 })
    await flushPromises()
    expect(wrapper!.find('[data-test="mini-download"]').text()).toBe('Downloading 40%')
    finish('/data/audio/waves.mp3')
    await flushPromises()
    expect(wrapper!.findAll('[data-test="mini-track-play"]')).toHaveLength(2)
  })
})

class SilentAudio implements PlayerAudio {
  static made: SilentAudio[] = []
  currentTime = 0
  duration = 0
  constructor(public src: string) {
    SilentAudio.made.push(this)
  }
  play() {
    return Promise.resolve()
  }
  pause() {}
  addEventListener() {}
}

describe('main window carries out the mini window’s music controls', () => {
  it('plays on "play", answers the status request and ignores unknown controls', async () => {
    FakeNative.uninstall()
    native.install('main')
    native.window('mini')
    const toMini: unknown[] = []
    void native.window('mini').listen('music-status', (m) => toMini.push(m.payload))
    setAudioFactory((url) => new SilentAudio(url))
    SilentAudio.made = []
    wrapper = mountWith(SessionMusic)
    const stops = await claimAudio()
    await until(() => wrapper!.find('[data-test="music-title"]').exists())
    expect(wrapper!.find('[data-test="music-title"]').text()).toBe('Rain')
    const mini = native.window('mini')
    await mini.emitTo('main', 'music-control', { type: 'warp' })
    await mini.emitTo('main', 'music-control', { type: 'play', id: 1 })
    await flushPromises()
    expect(SilentAudio.made.map((a) => a.src)).toEqual(['asset://localhost/%2Fdata%2Faudio%2Frain.mp3'])
    await mini.emitTo('main', 'music-control', { type: 'repeat', value: 'all' })
    await mini.emitTo('main', 'music-status-request', {})
    await flushPromises()
    expect(toMini).toEqual([
      { playingId: 1, repeat: 'off', paused: false },
      { playingId: 1, repeat: 'all', paused: false },
      { playingId: 1, repeat: 'all', paused: false },
    ])
    stops.forEach((stop) => stop())
  })

  it('shows a track the mini window downloaded after main loaded the list as the one playing', async () => {
    FakeNative.uninstall()
    native.install('main')
    setAudioFactory((url) => new SilentAudio(url))
    SilentAudio.made = []
    wrapper = mountWith(SessionMusic)
    const stops = await claimAudio()
    await until(() => wrapper!.find('[data-test="music-title"]').exists())
    await native.window('mini').emitTo('main', 'music-control', { type: 'play', id: 2 })
    await flushPromises()
    expect(SilentAudio.made.map((a) => a.src)).toEqual(['asset://localhost/%2Fdata%2Faudio%2Fwaves.mp3'])
    expect(wrapper!.find('[data-test="music-title"]').text()).toBe('Waves')
    expect(wrapper!.find('[data-test="play-pause"]').attributes('aria-label')).toBe('Pause')
    stops.forEach((stop) => stop())
  })
})
