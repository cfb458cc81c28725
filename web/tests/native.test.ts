import { afterEach, describe, expect, it, vi } from 'vitest'
import { eventually } from './support/eventually'
import { FakeNative } from './support/fakeNative'
import {
  BRIDGE_MISSING,
  NativeError,
  SettingsStore,
  emitEventTo,
  emitEvent,
  invoke,
  listen,
  logInfo,
  windowLabel,
  currentWindow,
  startOAuthListener,
  cancelOAuthListener,
} from '@/native'

afterEach(() => FakeNative.uninstall())

describe('commands', () => {
  it('sends the name and the camelCase arguments and resolves with the answer', async () => {
    const native = new FakeNative().install('main')
    native.handle('start_timer', () => null).handle('get_downloaded_models', () => ['phi-3'])

    await expect(invoke('start_timer', { initialSeconds: 90 })).resolves.toBeNull()
    await expect(invoke('get_downloaded_models')).resolves.toEqual(['phi-3'])
    expect(native.calls.map(({ cmd, args }) => [cmd, args])).toEqual([
      ['start_timer', { initialSeconds: 90 }],
      ['get_downloaded_models', {}],
    ])
  })

  it.each([
    ['an Error', () => Promise.reject(new Error('Command test_notification not found'))],
    ['a string', () => Promise.reject('Command test_notification not found')],
  ])('rejects with exactly the native text when the shell rejects with %s', async (_kind, reject) => {
    window.__native = { label: 'main', invoke: reject, listen: () => () => {}, emit: () => {}, emitTo: () => {} }
    const error = await invoke('test_model').catch((e: unknown) => e)
    expect(error).toBeInstanceOf(NativeError)
    expect((error as Error).message).toBe('Command test_notification not found')
    expect(String(error)).toBe('Command test_notification not found')
  })

  it('rejects every call outside the shell instead of hanging', async () => {
    await expect(invoke('stop_timer')).rejects.toThrow(BRIDGE_MISSING)
    await expect(listen('timer-tick', () => {})).rejects.toThrow(BRIDGE_MISSING)
    expect(windowLabel()).toBe('')
  })

  it('starts the sign-in listener with its options under `config` and stops it by port', async () => {
    const native = new FakeNative().install('main')
    native.handle('plugin:oauth|start', () => 4000).handle('plugin:oauth|cancel', () => null)
    await expect(startOAuthListener({ ports: [4000], response: '<p>ok</p>' })).resolves.toBe(4000)
    await startOAuthListener()
    await cancelOAuthListener(4000)
    expect(native.calls.map(({ cmd, args }) => [cmd, args])).toEqual([
      ['plugin:oauth|start', { config: { ports: [4000], response: '<p>ok</p>' } }],
      ['plugin:oauth|start', { config: {} }],
      ['plugin:oauth|cancel', { port: 4000 }],
    ])
  })

  it('passes the window label to window operations', async () => {
    const native = new FakeNative().install('mini')
    native.handle('plugin:window|hide', () => null)
    await currentWindow().hide()
    expect(native.calls).toEqual([{ window: 'mini', cmd: 'plugin:window|hide', args: { label: 'mini' } }])
  })

  it('sends log records with the level, the message and the caller location', async () => {
    const native = new FakeNative().install()
    native.handle('plugin:log|log', () => null)
    await logInfo('camera permission (Permissions API): granted')
    const [call] = native.callsOf('plugin:log|log')
    expect(call!.args).toMatchObject({ level: 'info', message: 'camera permission (Permissions API): granted' })
    expect(call!.args.location).toMatch(/native\.test\.ts:\d+$/)
  })

  it('keeps the page going when the log service refuses', async () => {
    new FakeNative().install()
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {})
    await expect(logInfo('x')).resolves.toBeUndefined()
    expect(warn).toHaveBeenCalled()
  })
})

describe('events', () => {
  it.each([true, false])('delivers payloads until stopped (listen answers a promise: %s)', async (promiseForm) => {
    const native = new FakeNative()
    native.listenAnswersPromise = promiseForm
    native.install('main')
    const ticks: number[] = []
    const stop = await listen('timer-tick', (payload) => ticks.push(payload.remaining))
    native.nativeEmit('timer-tick', { remaining: 3 })
    native.nativeEmit('timer-tick', { remaining: 2 })
    stop()
    stop()
    native.nativeEmit('timer-tick', { remaining: 1 })
    expect(ticks).toEqual([3, 2])
    expect(native.listenerCount('timer-tick')).toBe(0)
  })

  it('emitTo reaches only the named window; emit reaches every window, the sender too', async () => {
    const native = new FakeNative()
    const seen: string[] = []
    for (const label of ['main', 'mini']) {
      native.install(label)
      await listen('session-scores', (payload: string) => seen.push(`${label}:${payload}`))
    }
    native.install('main')
    await emitEventTo('mini', 'session-scores', 'to-mini')
    await emitEvent('session-scores', 'to-all')
    expect(seen).toEqual(['mini:to-mini', 'main:to-all', 'mini:to-all'])
    await expect(emitEventTo('nowhere', 'x')).rejects.toThrow('No window labelled `nowhere` to receive the event `x`')
  })
})

describe('settings store client', () => {
  it('tells a missing key from a stored null and passes store errors on', async () => {
    const native = new FakeNative().install()
    native.store().set('slack_access_token', null)
    const store = await SettingsStore.open('store.json')
    expect(await store.get('slack_access_token')).toBeNull()
    expect(await store.get('never_set')).toBeUndefined()
    expect(await store.has('slack_access_token')).toBe(true)

    native.brokenStores.set('bad.json', 'expected value at line 1 column 1')
    await expect(SettingsStore.open('bad.json')).rejects.toThrow('expected value at line 1 column 1')
  })

  it('reads, writes and lists the shared store', async () => {
    const native = new FakeNative().install()
    const store = await SettingsStore.open('store.json')
    await store.set('fresh', true)
    await store.set('user', { name: 'Ada' })
    expect(await store.keys()).toEqual(['fresh', 'user'])
    expect(await store.entries()).toEqual([
      ['fresh', true],
      ['user', { name: 'Ada' }],
    ])
    expect(await store.length()).toBe(2)
    expect(await store.delete('fresh')).toBe(true)
    expect(await store.delete('fresh')).toBe(false)
    await store.clear()
    expect(native.storeObject()).toEqual({})
    await expect(store.set('x', undefined as never)).rejects.toThrow(TypeError)
  })

  it('reports changes by other writers for one key, and re-reads after a clear', async () => {
    const native = new FakeNative().install('main')
    const store = await SettingsStore.open('store.json')
    const values: unknown[] = []
    const stop = await store.onKeyChange('slack_access_token', (value) => values.push(value))

    native.nativeSet('slack_access_token', 'xoxp-1')
    native.nativeSet('theme', 'dark')
    native.nativeSet('slack_access_token', 'x', 'other.json')
    native.install('mini')
    const other = await SettingsStore.open('store.json')
    await other.delete('slack_access_token')
    await other.set('slack_access_token', null)
    await other.clear()
    await eventually(() => expect(values).toHaveLength(4))
    stop()
    native.nativeSet('slack_access_token', 'late')
    expect(values).toEqual(['xoxp-1', undefined, null, undefined])
  })
})
