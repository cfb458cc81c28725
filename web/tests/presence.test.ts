import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { FakeNative } from './support/fakeNative'
import { installFakeFetch } from './support/fakeFetch'
import { configure } from '@/config'
import { resetSettingsStoreHandle } from '@/settings/store'
import { clearToasts, toasts } from '@/composables/toast'
import {
  currentSlotIndex,
  LOW_PRESENCE_COOLDOWN_MS,
  PresenceSlots,
  presenceMean,
  remainingForSlots,
  type Slot,
} from '@/presence/slots'
import { raiseLowPresenceAlert } from '@/presence/lowPresence'
import { mergeSlots, RecordSaver, restoreOrCreateRecord, writeCelebrateIndex } from '@/presence/records'
import { barBuckets, presenceLevel, tooltipLeft, twelveHourLabel } from '@/presence/bar'
import { NativePresenceDetector } from '@/presence/nativeDetector'
import type { PresenceRecord } from '@/settings/keys'

let native: FakeNative
beforeEach(() => {
  configure({ apiUrl: 'http://127.0.0.1:9' })
  setActivePinia(createPinia())
  resetSettingsStoreHandle()
  clearToasts()
  native = new FakeNative().install('main')
  native.handle('plugin:log|log', () => null)
  for (const fn of ['log', 'warn', 'error', 'info'] as const) vi.spyOn(console, fn).mockImplementation(() => {})
})
afterEach(() => {
  vi.useRealTimers()
  vi.unstubAllGlobals()
  vi.restoreAllMocks()
  FakeNative.uninstall()
})

/** Feeds the samples to slot `index`; answers the completed slot arrays handed to the callback. */
function feed(slots: PresenceSlots, samples: number[], index: number): Slot[][] {
  const completed: Slot[][] = []
  for (const value of samples) slots.savePresenceScore(value, index, (s) => completed.push([...s]))
  return completed
}

describe('samples to slots', () => {
  it.each<[string, number[], number]>([
    ['five of 100', [100, 100, 100, 100, 100], 100],
    ['0, 0, 100, 100, 100', [0, 0, 100, 100, 100], 60],
    ['five of 50', [50, 50, 50, 50, 50], 50],
    ['five of 99 (rounded per sample)', [99, 99, 99, 99, 99], 100],
    ['five of 12.5', [12.5, 12.5, 12.5, 12.5, 12.5], 15],
    ['five of 0', [0, 0, 0, 0, 0], 0],
    ['above 100 is capped', [200, 200, 200, 200, 200], 100],
  ])('%s makes %i', (_name, samples, value) => {
    const slots = new PresenceSlots(60)
    slots.startPresenceSlot()
    const completed = feed(slots, samples, 2)
    expect(completed).toHaveLength(1)
    expect(slots.slot[2]).toBe(value)
  })

  it('four samples complete nothing; the fifth writes the slot current at that moment', () => {
    const onIndex = vi.fn()
    const slots = new PresenceSlots(60, { onIndex })
    slots.startPresenceSlot()
    expect(feed(slots, [100, 100, 100, 100], 0)).toEqual([])
    expect(feed(slots, [100], 1)).toHaveLength(1)
    expect(slots.slot.slice(0, 2)).toEqual([null, 100])
    expect(onIndex).toHaveBeenCalledWith(1)
  })

  it.each<[string, number, number, number]>([
    ['beyond the end (D = 12: slots 0 and 1)', 12, 2, 0],
    ['far beyond the end', 60, 12, 0],
    ['negative slot', 60, -1, 0],
    ['timeline shorter than 5 s (D = 4)', 4, 0, 0],
    ['timeline shorter than 5 s, slot -1', 4, -1, 0],
  ])('drops samples %s', (_name, duration, index, count) => {
    const slots = new PresenceSlots(duration)
    slots.startPresenceSlot()
    expect(feed(slots, [100, 100, 100, 100, 100, 100, 100, 100, 100, 100], index)).toHaveLength(count)
    expect(slots.slot.every((s) => s === null)).toBe(true)
  })

  it('dropped samples do not count towards the next slot', () => {
    const slots = new PresenceSlots(30)
    slots.startPresenceSlot()
    feed(slots, [100, 100, 100], -1)
    expect(feed(slots, [100, 100, 100, 100], 0)).toEqual([])
    expect(feed(slots, [100], 0)).toHaveLength(1)
  })
})

describe('back-fill', () => {
  it.each<[string, Slot[], number, Slot[]]>([
    ['100 after three gaps fills them', [80, null, null, null, null, null], 100, [80, 100, 100, 100, 100, null]],
    ['90 after the same gap leaves them', [80, null, null, null, null, null], 90, [80, null, null, null, 90, null]],
    ['adjacent slot: nothing to fill', [80, null, null, null, null, null], 100, [80, 100, null, null, null, null]],
    ['before the first record: never filled', [null, null, null, null, null, null], 100, [null, null, null, null, 100, null]],
  ])('%s', (name, previous, value, expected) => {
    const slots = new PresenceSlots(30)
    slots.startPresenceSlot(previous)
    const index = name.startsWith('adjacent') ? 1 : 4
    feed(slots, new Array(5).fill(value), index)
    expect(slots.slot).toEqual(expected)
  })
})

describe('laying out the slots', () => {
  it('takes the previous entries that fit and pads with null', () => {
    const slots = new PresenceSlots(27)
    const laid: Slot[][] = []
    slots.startPresenceSlot([10, 20, 30, 40, 50, 60, 70], (s) => laid.push([...s]))
    expect(laid).toEqual([[10, 20, 30, 40, 50]])
    expect(slots.totalIndex).toBe(5.4)
  })

  it('fills the early phase through the current slot', () => {
    const slots = new PresenceSlots(30)
    slots.startPresenceSlot([null, 40])
    slots.fillThrough(3)
    expect(slots.slot).toEqual([100, 40, 100, 100, null, null])
  })

  it('a 30-minute participation has 360 slots', () => {
    const slots = new PresenceSlots(1800)
    expect(slots.startPresenceSlot()).toHaveLength(360)
  })
})

describe('current slot and the Presence Score', () => {
  it.each<[number, number, number]>([
    [1800, 1800, 0],
    [1800, 1796, 0],
    [1800, 1795, 1],
    [1800, 0, 359],
    [1800, -10, 359],
    [1800, 2000, 0],
    [4, 0, -1],
    [0, 0, -1],
  ])('D = %i, remaining %i: slot %i', (duration, remaining, slot) => {
    expect(currentSlotIndex(duration, remaining)).toBe(slot)
  })

  it.each<[unknown, unknown, number]>([
    [120, 600, 120],
    [0, 600, 0],
    [null, 600, 600],
    [null, undefined, 0],
  ])('remaining from tick %j and time_left %j: %i', (tick, timeLeft, remaining) => {
    expect(remainingForSlots(tick, timeLeft)).toBe(remaining)
  })

  it.each<[Slot[], number, number]>([
    [[100, 50, null, 0], 3, 50],
    [[100, 50, null, 0], 1, 75],
    [[100, 50, 20], -1, 0],
    [[null, null], 1, 0],
    [[33, 33, 34], 2, 33.33],
    [[100], 10, 100],
  ])('mean of %j through %i is %f', (data, index, mean) => {
    expect(presenceMean(data, index)).toBe(mean)
  })
})

describe('low-presence alert', () => {
  function monitored(now: { t: number }, sent: () => Promise<boolean> | boolean = () => true) {
    const alerts: number[][] = []
    const slots = new PresenceSlots(3600, {
      now: () => now.t,
      onLowPresence: async (values) => {
        alerts.push(values)
        return sent()
      },
    })
    slots.startPresenceSlot()
    let next = 0
    const slot = async (value: number) => {
      feed(slots, new Array(5).fill(value), next++)
      await Promise.resolve()
      await Promise.resolve()
      await Promise.resolve()
    }
    return { slots, alerts, slot }
  }

  it('five slots below 30 alert once; five more inside the cool-down do not; after it the next full window does', async () => {
    const now = { t: 1_000_000 }
    const { alerts, slot } = monitored(now)
    for (const v of [10, 20, 25, 0]) await slot(v)
    expect(alerts).toEqual([])
    await slot(25)
    expect(alerts).toEqual([[10, 20, 25, 0, 25]])
    for (let i = 0; i < 5; i++) {
      now.t += 5_000
      await slot(10)
    }
    expect(alerts).toHaveLength(1)
    now.t = 1_000_000 + LOW_PRESENCE_COOLDOWN_MS
    await slot(5)
    expect(alerts).toEqual([[10, 20, 25, 0, 25], [10, 10, 10, 10, 5]])
  })

  it('a value of 30 or more in the window holds the alert back', async () => {
    const { alerts, slot } = monitored({ t: 1_000_000 })
    for (const v of [10, 10, 30, 10, 10, 10, 10]) await slot(v)
    expect(alerts).toEqual([])
    await slot(10)
    expect(alerts).toHaveLength(1)
  })

  it('a notification that fails still starts the cool-down', async () => {
    const now = { t: 1_000_000 }
    const { alerts, slot } = monitored(now, () => Promise.reject(new Error('no notification service')))
    for (let i = 0; i < 5; i++) await slot(0)
    expect(alerts).toHaveLength(1)
    for (let i = 0; i < 10; i++) {
      now.t += 5_000
      await slot(0)
    }
    expect(alerts).toHaveLength(1)
  })

  it('resetLowScoreMonitoring forgets the window and the cool-down', async () => {
    const now = { t: 1_000_000 }
    const { slots, alerts, slot } = monitored(now)
    for (let i = 0; i < 5; i++) await slot(0)
    slots.resetLowScoreMonitoring()
    for (let i = 0; i < 4; i++) await slot(0)
    expect(alerts).toHaveLength(1)
    await slot(0)
    expect(alerts).toHaveLength(2)
  })

  it('raises the notification and a 5 s toast', async () => {
    vi.useFakeTimers()
    native.handle('send_notification', () => null)
    await raiseLowPresenceAlert([1, 2, 3, 4, 5])
    expect(native.callsOf('send_notification')[0]!.args).toEqual({
      title: 'Low Presence Detected',
      body: "Your presence score is consistently low. Please ensure you're visible to the camera.",
    })
    expect(native.callsOf('plugin:log|log').map((c) => c.args.message)).toEqual(['Low presence detected: 1, 2, 3, 4, 5'])
    expect(toasts.map((t) => [t.kind, t.message])).toEqual([['warning', "Low presence detected! Make sure you're visible to the camera."]])
    vi.advanceTimersByTime(4_999)
    expect(toasts).toHaveLength(1)
    vi.advanceTimersByTime(1)
    expect(toasts).toHaveLength(0)
  })

  it('without a notification service: one alert per cool-down, each with its toast and one logged failure', async () => {
    native.handle('send_notification', () => {
      throw new Error('org.freedesktop.DBus.Error.ServiceUnknown')
    })
    const now = { t: 1_000_000 }
    const slots = new PresenceSlots(3600, { now: () => now.t, onLowPresence: raiseLowPresenceAlert })
    slots.startPresenceSlot()
    const settle = () => new Promise((resolve) => setTimeout(resolve, 0))
    const logged = (prefix: string) => native.callsOf('plugin:log|log').filter((c) => String(c.args.message).startsWith(prefix))
    const shown = () => toasts.filter((t) => t.kind === 'warning' && t.message === "Low presence detected! Make sure you're visible to the camera.")
    const firstAlert = 4
    const secondAlert = firstAlert + LOW_PRESENCE_COOLDOWN_MS / 5_000
    // A slot every five seconds, all absent, until the first slot past the cool-down.
    for (let index = 0; index <= secondAlert; index++) {
      feed(slots, [0, 0, 0, 0, 0], index)
      await settle()
      const alerts = index < firstAlert ? 0 : index < secondAlert ? 1 : 2
      expect(native.callsOf('send_notification'), `slot ${index}`).toHaveLength(alerts)
      expect(logged('Low presence detected: '), `slot ${index}`).toHaveLength(alerts)
      expect(shown(), `slot ${index}`).toHaveLength(alerts)
      now.t += 5_000
    }
    const failures = logged('Low presence notification could not be sent: ')
    expect(failures.map((c) => c.args.level)).toEqual(['warn', 'warn'])
  })
})

describe('one-second sampling', () => {
  it('turns frame and hit counts into one sample per second', () => {
    vi.useFakeTimers()
    const samples: number[] = []
    const slots = new PresenceSlots(60)
    const counters = slots.startPresenceInterval((s) => samples.push(s))
    for (let i = 0; i < 3; i++) counters.incrementCount()
    counters.incrementScore()
    vi.advanceTimersByTime(1_000)
    vi.advanceTimersByTime(1_000)
    for (let i = 0; i < 4; i++) {
      counters.incrementCount()
      counters.incrementScore()
    }
    vi.advanceTimersByTime(1_000)
    expect(samples).toEqual([33, 0, 100])
    slots.stopPresenceInterval()
    vi.advanceTimersByTime(5_000)
    expect(samples).toHaveLength(3)
  })
})

describe('presence record', () => {
  const rec = (pSessionId: unknown, length: number, fill: Slot = 50): PresenceRecord =>
    ({ pSessionId, presence: new Array(length).fill(fill), attackIndex: 0, celebrateIndex: null }) as PresenceRecord

  it.each<[string, PresenceRecord[], boolean, number]>([
    ['restores a record of the same length (id as text)', [rec('9', 6)], true, 1],
    ['drops other participations and restores', [rec(3, 6), rec(9, 6), rec(4, 2)], true, 1],
    ['a record of another length starts afresh', [rec(9, 7)], false, 1],
    ['nothing stored creates one', [], false, 1],
  ])('%s', async (_name, stored, restored, count) => {
    native.store().set('presences', stored as never)
    const slots: Slot[] = new Array(6).fill(null)
    const result = await restoreOrCreateRecord(9, 30, slots, () => 2)
    expect(result.restored).toBe(restored)
    const kept = native.store().get('presences') as unknown as PresenceRecord[]
    expect(kept).toHaveLength(count)
    expect(Number(kept[0]!.pSessionId)).toBe(9)
    if (restored) expect(result.record.presence).toEqual(new Array(6).fill(50))
    else expect(kept[0]).toEqual({ pSessionId: 9, presence: slots, attackIndex: 2, celebrateIndex: null })
  })

  it('notes the celebrate index in the matching record', async () => {
    native.store().set('presences', [rec(9, 2), rec(4, 2)] as never)
    await writeCelebrateIndex('9', 17)
    const kept = native.store().get('presences') as unknown as PresenceRecord[]
    expect(kept.map((r) => r.celebrateIndex)).toEqual([17, null])
  })

  it('merges recorded slots over the shown data', () => {
    expect(mergeSlots([100, 40, null], [null, 60, 70, 80])).toEqual([100, 60, 70, 80])
    expect(mergeSlots([100, 40, 20], [null, null])).toEqual([100, 40, 20])
  })

  it('coalesces saves so that the newest record arrives last, and keeps the spinner after a failure', async () => {
    const http = installFakeFetch()
    const saving: boolean[] = []
    http.on('PUT /api/v1/scores/9/data', { body: { data: null } })
    const record = rec(9, 3, null)
    const records = [record]
    const saver = new RecordSaver(9, { onSaving: (s) => saving.push(s) })
    const first = saver.save(records, record, [10, null, null])
    void saver.save(records, record, [10, 20, null])
    void saver.save(records, record, [10, 20, 30])
    await first
    await saver.idle()
    const puts = http.sent.filter((r) => r.method === 'PUT').map((r) => (r.body as { data: PresenceRecord }).data.presence)
    expect(puts).toEqual([
      [10, null, null],
      [10, 20, 30],
    ])
    expect((native.store().get('presences') as unknown as PresenceRecord[])[0]!.presence).toEqual([10, 20, 30])
    expect(saving.at(-1)).toBe(false)

    http.on('PUT /api/v1/scores/9/data', { status: 500, body: { message: 'down' } })
    await saver.save(records, record, [10, 20, 31])
    expect(saving.at(-1)).toBe(true)
  })
})

describe('presence bar', () => {
  it('a 30-minute timeline puts 3 or 4 slots in each of the 100 buckets', () => {
    const data: Slot[] = Array.from({ length: 360 }, (_, i) => i % 100)
    const sizes = Array.from({ length: 100 }, (_, n) => Math.floor((n + 1) * 3.6) - Math.floor(n * 3.6))
    expect(new Set(sizes)).toEqual(new Set([3, 4]))
    const buckets = barBuckets(data, 359)
    expect(buckets).toHaveLength(100)
    expect(buckets[0]).toBe(1) // slots 0..2
  })

  it('empties buckets after the current slot unless preloaded, and those without records', () => {
    const data: Slot[] = [100, null, 40, 60, ...new Array(196).fill(80)]
    const buckets = barBuckets(data, 3)
    expect(buckets.slice(0, 3)).toEqual([100, 50, null])
    expect(barBuckets(data, 3, true)[2]).toBe(80)
  })

  it('fewer than 100 slots leave some buckets covering none', () => {
    const buckets = barBuckets([100, 0], 1)
    expect(buckets.filter((b) => b !== null)).toEqual([100, 0])
  })

  it.each<[number | null, string, string]>([
    [65, 'High', '#4b12f3'],
    [64.9, 'Medium', '#f69e06'],
    [20, 'Medium', '#f69e06'],
    [19.99, 'Low', '#f05050'],
    [null, 'No Record', '#c4c4c4'],
  ])('%s is %s', (value, label, color) => {
    expect(presenceLevel(value)).toEqual({ label, color })
  })

  it.each([
    ['0:05', '12:05 AM'],
    ['12:30', '12:30 PM'],
    ['9:07 am', '9:07 AM'],
    ['23:59:59', '11:59 PM'],
    ['nonsense', ''],
  ])('%s reads %s', (text, label) => {
    expect(twelveHourLabel(text)).toBe(label)
  })

  it.each([
    [10, 1000, 0],
    [500, 1000, 440],
    [990, 1000, 880],
  ])('tooltip for pointer %i in %i wide window starts at %i', (x, width, left) => {
    expect(tooltipLeft(x, width)).toBe(left)
  })
})

describe('native presence detector', () => {
  it('counts score events, keeps its listeners after a failed start and resets on stop', async () => {
    native.handle('start_presence_detector', () => {
      throw new Error('Presence detector already running')
    })
    native.handle('stop_presence_detector', () => 'stopped')
    const detector = new NativePresenceDetector()
    await detector.startDetector(-3)
    expect(native.callsOf('start_presence_detector')[0]!.args).toEqual({ cameraIndex: '0' })
    expect(detector.state.error).toBe('Presence detector already running')
    native.nativeEmit('presence-score', { score: 42.5, present: true })
    native.nativeEmit('presence-score', { score: 10, present: false })
    expect([detector.state.scoreUpdateCounter, detector.state.currentScore, detector.state.isPresent]).toEqual([2, 10, false])
    native.nativeEmit('presence-error', 'camera gone')
    expect(toasts.map((t) => t.message)).toContain('Presence detection error: camera gone')
    await detector.stopDetector()
    expect(native.listenerCount('presence-score')).toBe(0)
    expect([detector.state.isRunning, detector.state.currentScore]).toEqual([false, 0])
  })
})
