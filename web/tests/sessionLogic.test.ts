import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { FakeNative } from './support/fakeNative'
import { installFakeFetch } from './support/fakeFetch'
import { configure } from '@/config'
import { resetSettingsStoreHandle } from '@/settings/store'
import { blockedHostList } from '@/session/hostList'
import { formatCountdown, timelineSeconds } from '@/session/timing'
import { BreathingTimetable, breathingCounter, lungsState } from '@/session/breathing'
import { groupByOwner } from '@/session/tasks'
import type { TaskRecord } from '@/tasks/types'
import { initialsOf, participantStatus } from '@/session/participants'
import { initiateBlocker, snoozeSlack } from '@/session/entry'
import { clearToasts, toasts } from '@/composables/toast'
import { useSessionStore } from '@/stores/sessionStore'
import { placeTourCard } from '@/session/tourPlacement'
import { release } from '@/session/sounds'

let native: FakeNative
beforeEach(() => {
  configure({ apiUrl: 'http://127.0.0.1:9' })
  setActivePinia(createPinia())
  resetSettingsStoreHandle()
  native = new FakeNative().install('main')
  for (const fn of ['log', 'warn', 'error', 'info'] as const) vi.spyOn(console, fn).mockImplementation(() => {})
})
afterEach(() => {
  vi.useRealTimers()
  vi.unstubAllGlobals()
  vi.restoreAllMocks()
  FakeNative.uninstall()
})

describe('blocked host list', () => {
  it.each<[string, unknown, string[]]>([
    ['scheme, www and slash collapse with the bare form', ['https://www.example.test/', 'example.test'], ['example.test', 'www.example.test']],
    ['order of first occurrence', ['b.test', 'http://a.test', 'www.b.test'], ['b.test', 'www.b.test', 'a.test', 'www.a.test']],
    ['schemes in any case; a path blocks its whole host', ['HTTPS://x.test', 'y.test//'], ['x.test', 'www.x.test', 'y.test', 'www.y.test']],
    ['paths, queries and fragments block the host', ['example.test/news', 'https://example.test/a/b', 'q.test?x=1', 'f.test#top'], ['example.test', 'www.example.test', 'q.test', 'www.q.test', 'f.test', 'www.f.test']],
    ['capitals stay as typed, "www." goes in any case', ['Example.TEST/News', 'WWW.Other.test'], ['Example.TEST', 'www.Example.TEST', 'Other.test', 'www.Other.test']],
    ['an international name goes in its ASCII form', ['bücher.test/b'], ['xn--bcher-kva.test', 'www.xn--bcher-kva.test']],
    ['blanks, empty, non-text and non-address entries', ['', '   ', 'two words.test', 42, null, 'ok.test'], ['ok.test', 'www.ok.test']],
    ['a port and one trailing dot go: browsers name the host without them', ['example.com.', 'example.org:8080', 'https://Example.net:443/x', 'http://localhost:8080/', 'www.example.io.:80', 'x.test:'], ['example.com', 'www.example.com', 'example.org', 'www.example.org', 'Example.net', 'www.Example.net', 'localhost', 'www.localhost', 'example.io', 'www.example.io', 'x.test', 'www.x.test']],
    ['an address of a bare dot or a lone port names no host', ['.', 'http://./', ':8080'], []],
    ['missing list', undefined, []],
    ['not a list', 'example.test', []],
  ])('%s', (_name, sites, hosts) => {
    expect(blockedHostList(sites)).toEqual(hosts)
  })
})

describe('initiateBlocker', () => {
  function script(fail: Record<string, string> = {}, pacRunning = false) {
    const order: string[] = []
    for (const cmd of ['is_pac_server_running', 'stop_pac_server', 'generate_new_keypair', 'start_pac_server', 'start_mitm', 'disable_proxy', 'enable_proxy']) {
      native.handle(cmd, () => {
        order.push(cmd)
        if (cmd in fail) throw new Error(fail[cmd])
        return cmd === 'is_pac_server_running' ? pacRunning : null
      })
    }
    return order
  }

  it('stops an old server, makes keys, then starts the three branches with the host list', async () => {
    const order = script({}, true)
    await initiateBlocker({ id: 9, website_blocked: ['https://www.example.test/', 'bad path/x'] })
    const hosts = ['example.test', 'www.example.test']
    expect(order.slice(0, 3)).toEqual(['is_pac_server_running', 'stop_pac_server', 'generate_new_keypair'])
    expect(order.indexOf('enable_proxy')).toBeGreaterThan(order.indexOf('disable_proxy'))
    expect(native.callsOf('generate_new_keypair')[0]!.args).toEqual({ domains: hosts })
    expect(native.callsOf('start_pac_server')[0]!.args).toEqual({ port: 50001, mitmPort: 50000, blockedDomains: hosts })
    expect(native.callsOf('start_mitm')[0]!.args).toEqual({ domains: hosts })
    expect(native.callsOf('enable_proxy')[0]!.args).toEqual({ port: 50001 })
  })

  it('starts the branches together: they are all asked for before any has answered', async () => {
    script()
    await initiateBlocker({ id: 9, website_blocked: [] })
    const names = native.calls.map((c) => c.cmd)
    // disable_proxy is asked for before start_pac_server answers; enable_proxy follows it.
    expect(names).toEqual(['is_pac_server_running', 'generate_new_keypair', 'start_pac_server', 'start_mitm', 'disable_proxy', 'enable_proxy'])
    expect(native.callsOf('start_pac_server')[0]!.args).toEqual({ port: 50001, mitmPort: 50000, blockedDomains: [] })
  })

  const DESKTOP_REFUSAL =
    '** Error: the system proxy cannot be set on this desktop (XDG_CURRENT_DESKTOP=XFCE): it is supported on GNOME-like desktops and KDE Plasma\n'
  it.each<[string, string, string, string | null]>([
    ['generate_new_keypair', 'boom', '[initiateBlocker] generate_new_keypair failed:', null],
    ['start_mitm', 'boom', '[initiateBlocker] start_mitm failed:', null],
    ['disable_proxy', 'boom', '[initiateBlocker] enable_proxy failed:', 'Web sites are not blocked: boom'],
    [
      'enable_proxy',
      DESKTOP_REFUSAL,
      '[initiateBlocker] enable_proxy failed:',
      'Web sites are not blocked: the system proxy cannot be set on this desktop (XDG_CURRENT_DESKTOP=XFCE): it is supported on GNOME-like desktops and KDE Plasma',
    ],
    ['enable_proxy', '', '[initiateBlocker] enable_proxy failed:', 'Web sites are not blocked: the system proxy could not be set.'],
  ])('a failing %s (%j) is logged and the rest goes on; a system proxy left unset is said', async (cmd, failure, line, said) => {
    clearToasts()
    native.handle('plugin:log|log', () => null)
    script({ [cmd]: failure })
    await expect(initiateBlocker({ id: 1, website_blocked: ['a.test'] })).resolves.toBeUndefined()
    expect(console.error).toHaveBeenCalledWith(line, expect.anything())
    expect(native.callsOf('start_pac_server')).toHaveLength(1)
    expect(toasts.map((t) => [t.kind, t.message])).toEqual(said === null ? [] : [['error', said]])
    const logged = native.callsOf('plugin:log|log').map((c) => [c.args.level, c.args.message])
    expect(logged).toEqual(said === null ? [] : [['error', said]])
  })

  it('rejects when the running check fails, and does nothing without a participation', async () => {
    script({ is_pac_server_running: 'no' })
    await expect(initiateBlocker({ id: 1 })).rejects.toThrow('no')
    expect(native.callsOf('generate_new_keypair')).toEqual([])
    await initiateBlocker(undefined)
    expect(native.callsOf('is_pac_server_running')).toHaveLength(1)
  })
})

describe('Slack snooze', () => {
  it.each<[string, unknown, number | undefined, number | null]>([
    ['token and duration', 'xoxp', 25, 1500],
    ['no token', undefined, 25, null],
    ['empty token', '', 25, null],
    ['duration 0', 'xoxp', 0, null],
  ])('%s', async (_name, token, duration, seconds) => {
    native.handle('set_presence', () => 'ok')
    if (token !== undefined) native.store().set('slack_access_token', token as string)
    await snoozeSlack({ id: 1, snooze_slack: true, duration })
    expect(native.callsOf('set_presence').map((c) => c.args)).toEqual(seconds === null ? [] : [{ duration: seconds }])
  })
})

describe('timeline length', () => {
  it.each<[string, Record<string, unknown>, Record<string, unknown> | undefined, number]>([
    ['drop-in uses the participation end', { type: 'drop-in', time_end: '11:00 AM' }, { joined_at: '9:00 AM', time_end: '9:30 AM' }, 1800],
    ['standard uses the session end', { type: 'standard', time_end: '10:00' }, { joined_at: '09:15', time_end: '9:30 AM' }, 2700],
    ['across midnight', { type: 'drop-in' }, { joined_at: '11:50 PM', time_end: '12:10 AM' }, 1200],
    ['end equal to the start is a whole day', { type: 'drop-in' }, { joined_at: '10:00', time_end: '10:00' }, 86400],
    ['no joined_at', { type: 'drop-in' }, { time_end: '10:00' }, 0],
    ['no participation', { type: 'drop-in' }, undefined, 0],
  ])('%s', (_name, session, participation, seconds) => {
    expect(timelineSeconds(session, participation)).toBe(seconds)
  })
})

describe('countdown display', () => {
  it.each<[unknown, string]>([
    [0, '00:00:00'],
    [-5, '00:00:00'],
    [undefined, '00:00:00'],
    [59, '00:00:59'],
    [300, '00:05:00'],
    [3661, '01:01:01'],
    [360000, '100:00:00'],
  ])('%s shows %s', (seconds, text) => {
    expect(formatCountdown(seconds)).toBe(text)
  })
})

describe('initialSeconds with a skewed local clock', () => {
  const serverNow = Date.UTC(2026, 11, 17, 9, 0, 0)
  it.each([
    ['local clock 120 s fast', 120_000, '2026-12-17T09:30:00Z', 1800],
    ['local clock 90 s slow', -90_000, '2026-12-17T09:30:00Z', 1800],
    ['end already passed', 0, '2026-12-17T08:59:00Z', 0],
  ])('%s', async (_name, skew, sessionEnds, seconds) => {
    const http = installFakeFetch()
    vi.useFakeTimers({ toFake: ['Date'], now: serverNow + skew })
    http.on('GET /api/v1/sessions/5', {
      body: { data: { id: 5 }, meta: { user_participation: { id: 9, session_ends: sessionEnds } }, server_time: new Date(serverNow).toISOString() },
    })
    native.handle('start_timer', () => null)
    const store = useSessionStore()
    await store.get(5)
    await store.startTimer()
    expect(native.callsOf('start_timer').map((c) => c.args)).toEqual([{ initialSeconds: seconds }])
  })
})

describe('page sounds', () => {
  // A loaded sound holds a media pipeline for as long as its element lives.
  it('let go of their media once not playing; a sound still playing when it ends', () => {
    const sound = (playing: boolean) => {
      const audio = document.createElement('audio')
      audio.src = '/sounds/greeting.wav'
      Object.defineProperty(audio, 'paused', { value: !playing })
      audio.load = vi.fn()
      return audio
    }
    const idle = sound(false)
    release(idle)
    expect([idle.hasAttribute('src'), vi.mocked(idle.load).mock.calls.length]).toEqual([false, 1])

    const playing = sound(true)
    release(playing)
    expect([playing.hasAttribute('src'), vi.mocked(playing.load).mock.calls.length]).toEqual([true, 0])
    playing.dispatchEvent(new Event('ended'))
    expect([playing.hasAttribute('src'), vi.mocked(playing.load).mock.calls.length]).toEqual([false, 1])
  })
})

describe('breathing exercise timetable', () => {
  it('shows nine steps, the completion at 36 s and finishes at 40 s', () => {
    vi.useFakeTimers()
    const seen: string[] = []
    const timetable = new BreathingTimetable({
      step: (text, sound) => seen.push(`${text}|${sound}`),
      complete: () => seen.push('complete'),
      finish: () => seen.push('finish'),
    })
    timetable.start(0)
    vi.advanceTimersByTime(35_999)
    expect(seen).toHaveLength(9)
    expect(seen.slice(0, 3)).toEqual(['Take a deep breath|take_a_deep_breath.wav', 'Hold it for 4|hold_it_for_4.wav', 'Now exhale gently|exhale_gently.wav'])
    vi.advanceTimersByTime(1)
    expect(seen[9]).toBe('complete')
    vi.advanceTimersByTime(3_999)
    expect(seen).toHaveLength(10)
    vi.advanceTimersByTime(1)
    expect(seen[10]).toBe('finish')
  })

  it('cancel stops the pending step and completion', () => {
    vi.useFakeTimers()
    const finish = vi.fn()
    const timetable = new BreathingTimetable({ step: () => {}, complete: () => {}, finish })
    timetable.start(0)
    vi.advanceTimersByTime(10_000)
    timetable.cancel()
    vi.advanceTimersByTime(60_000)
    expect(finish).not.toHaveBeenCalled()
  })

  it.each([
    ['Take a deep breath', 'inhale'],
    ['Hold it for 4', 'hold'],
    ['Now exhale gently', 'exhale'],
    ['Breathing exercise completed. Great Job!', 'rest'],
  ])('lungs for %s: %s', (text, state) => {
    expect(lungsState(text)).toBe(state)
  })

  it.each([
    [0, '0:40'],
    [500, '0:40'],
    [1000, '0:39'],
    [35_500, '0:5'],
    [45_000, '0:0'],
  ])('counter after %i ms: %s', (elapsed, text) => {
    expect(breathingCounter(elapsed)).toBe(text)
  })
})

describe('participants and team tasks', () => {
  it.each([
    ['ada', 'A'],
    ['Ada King Lovelace', 'AL'],
    ['  grace   hopper ', 'GH'],
    ['', ''],
  ])('initials of %j: %s', (name, initials) => {
    expect(initialsOf(name)).toBe(initials)
  })

  it.each<[Record<string, unknown>, string]>([
    [{ phase: 'celebrate', is_finished: false }, 'celebrate'],
    [{ phase: 'celebrate', is_finished: true }, 'Completed Session'],
    [{ phase: 'attack', is_finished: false }, 'In Attack Phase'],
    [{ phase: 'plan' }, 'In Plan Phase'],
  ])('status of %j', (participant, text) => {
    expect(participantStatus(participant)).toBe(text)
  })

  it('groups by owner in order of first appearance and searches owners ignoring case', () => {
    const tasks: TaskRecord[] = [
      { id: 1, context: 'a', owner: 'Ada', is_completed: false },
      { id: 2, context: 'b', owner: 'Bo', is_completed: true },
      { id: 3, context: 'c', owner: 'Ada', is_completed: true },
    ]
    expect(groupByOwner(tasks).map((g) => [g.owner, g.tasks.map((t) => t.id)])).toEqual([
      ['Ada', [1, 3]],
      ['Bo', [2]],
    ])
    expect(groupByOwner(tasks, 'aD').map((g) => g.owner)).toEqual(['Ada'])
    expect(groupByOwner(tasks, '   ').map((g) => g.owner)).toEqual(['Ada', 'Bo'])
  })
})

describe('tour card placement', () => {
  const viewport = { width: 1000, height: 700 }
  const card = { width: 320, height: 150 }
  it.each([
    // [case, frame, expected top, expected left]
    ['room above: above the frame', { top: 400, left: 100, width: 200, height: 100 }, 242, 100],
    ['frame at the top: below it, never off the window', { top: 40, left: 100, width: 200, height: 100 }, 148, 100],
    ['frame filling the window: over its top, inside the window', { top: 20, left: 0, width: 1000, height: 680 }, 20, 8],
    ['frame at the right edge: pulled left to stay inside', { top: 400, left: 900, width: 90, height: 50 }, 242, 672],
    ['frame partly off the bottom: kept inside', { top: 120, left: 100, width: 200, height: 900 }, 120, 100],
  ])('%s', (_case, frame, top, left) => {
    const at = placeTourCard(frame, card, viewport)
    expect(at).toEqual({ top, left })
    expect(at.top).toBeGreaterThanOrEqual(8)
    expect(at.top + card.height).toBeLessThanOrEqual(viewport.height - 8)
    expect(at.left + card.width).toBeLessThanOrEqual(viewport.width - 8)
  })
})
