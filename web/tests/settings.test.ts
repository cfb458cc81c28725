import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import { FakeNative } from './support/fakeNative'
import {
  openSettingsStore,
  resetSettingsStoreHandle,
  saveWebsites,
  storedBlocklist,
  storedSlackToken,
  websitesForCategories,
  writeMissingDefaults,
} from '@/settings/store'

let native: FakeNative

beforeEach(() => {
  resetSettingsStoreHandle()
  native = new FakeNative().install('main')
})
afterEach(() => FakeNative.uninstall())

const START_DEFAULTS = {
  presences: [],
  fresh: true,
  blocklist: { urls: [] },
  user: {},
  corvane_access_token: '',
  'default-camera-device': '',
  blocker_presets: 'preset',
  blocker_presets_selected: ['social', 'communication', 'news', 'gaming', 'finance', 'commerce'],
  quick_start: {
    enable: true,
    name: 'Quick Start Session',
    type: 'drop-in',
    is_public: 1,
    duration: 60,
    collaborator: [],
    website_blocker_enabled: false,
    snooze_enabled: false,
  },
  pellory_enabled: false,
}

describe('start-up defaults', () => {
  it('fill an empty store once; a second start writes nothing', async () => {
    const written = await writeMissingDefaults()
    expect(native.storeObject()).toEqual(START_DEFAULTS)
    expect(written.sort()).toEqual(Object.keys(START_DEFAULTS).sort())

    const setsBefore = native.callsOf('plugin:store|set').length
    expect(await writeMissingDefaults()).toEqual([])
    expect(native.callsOf('plugin:store|set')).toHaveLength(setsBefore)
  })

  it('leave every present key alone, whatever its value', async () => {
    const present = {
      fresh: false,
      user: { name: 'Ada', organizations: [] },
      corvane_access_token: null,
      blocklist: { urls: ['news.example'] },
      quick_start: { enable: false },
      theme: 'dark',
    }
    for (const [key, value] of Object.entries(present)) native.store().set(key, value as never)
    const written = await writeMissingDefaults()
    expect(written).not.toContain('fresh')
    expect(native.storeObject()).toEqual({ ...START_DEFAULTS, ...present })
  })
})

describe('openSettingsStore', () => {
  it('opens store.json once per window and hands out the same handle', async () => {
    const [a, b] = await Promise.all([openSettingsStore(), openSettingsStore()])
    expect(a).toBe(b)
    expect(native.callsOf('plugin:store|load').map((c) => c.args)).toEqual([{ path: 'store.json', autoSave: true }])
  })

  it('tries again after a failed open', async () => {
    native.brokenStores.set('store.json', 'Permission denied (os error 13)')
    await expect(openSettingsStore()).rejects.toThrow('Permission denied (os error 13)')
    native.brokenStores.clear()
    await expect(openSettingsStore()).resolves.toBeDefined()
  })
})

describe('store helpers', () => {
  it('pick the stored websites of the given categories', async () => {
    expect(await websitesForCategories(['social'])).toEqual([])
    native.store().set('websites', [
      { category: 'social', name: 'A', url: 'a.example' },
      { category: 'news', name: 'B', url: 'b.example' },
      { category: 'gaming', name: 'C', url: 'c.example' },
    ])
    expect((await websitesForCategories(['social', 'gaming'])).map((w) => w.name)).toEqual(['A', 'C'])
  })

  it('read the blocklist and the Slack token, and save the websites at once', async () => {
    native.store().set('blocklist', { urls: ['x.example'] })
    native.store().set('slack_access_token', 'xoxp-2')
    expect(await storedBlocklist()).toEqual({ urls: ['x.example'] })
    expect(await storedSlackToken()).toBe('xoxp-2')

    await saveWebsites([{ category: 'news', name: 'B', url: 'b.example' }])
    expect(native.storeObject().websites).toEqual([{ category: 'news', name: 'B', url: 'b.example' }])
    const ops = native.calls.map((c) => c.cmd)
    expect(ops.lastIndexOf('plugin:store|save')).toBeGreaterThan(ops.lastIndexOf('plugin:store|set'))
  })
})
