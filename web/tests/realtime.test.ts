// @vitest-environment node
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest'
import { eventually } from './support/eventually'
import { createPinia, setActivePinia } from 'pinia'
import type Pusher from 'pusher-js'
import type { Options } from 'pusher-js'
import { ScriptedServer } from './support/httpServer'
import { PusherTestServer, signChannel } from './support/pusherServer'
import { configure, type RealtimeConfig } from '@/config'
import { pusherOptions, realtimeClient, setupRealtime, type PusherConstructor } from '@/api/realtime'
import { useAppStates } from '@/stores/appStates'

const APP_KEY = '0f1e2d3c4b5a69788796'
const SECRET = 'test-only-signing-secret'

const backend = new ScriptedServer()
let pusherServer: PusherTestServer

function realtimeConfig(): RealtimeConfig {
  return { appKey: APP_KEY, cluster: 'ap4', host: '127.0.0.1', port: pusherServer.port, tls: false, log: false }
}

beforeAll(async () => {
  pusherServer = await new PusherTestServer(APP_KEY, SECRET).start()
  await backend.start()
})
afterAll(async () => {
  await pusherServer.stop()
  await backend.stop()
})
beforeEach(() => {
  backend.reset()
  configure({ apiUrl: backend.url, pelloryApi: '' })
  setActivePinia(createPinia())
  useAppStates().setAuthToken('tok-rt')
  // The backend signs private channels for the bearer of tok-rt, except user 13's.
  backend.on('POST /broadcasting/auth', (request) => {
    const { socket_id, channel_name } = JSON.parse(request.body)
    if (request.headers.authorization !== 'Bearer tok-rt' || channel_name === 'private-user.13') {
      return { status: 403, body: { message: 'This action is unauthorized.' } }
    }
    return { body: { auth: `${APP_KEY}:${signChannel(SECRET, socket_id, channel_name)}` } }
  })
})
afterEach(() => realtimeClient()?.disconnect())

describe('realtime client against a Pusher-protocol server', () => {
  it('authorises a private channel through the backend and delivers its events', async () => {
    const client = setupRealtime(realtimeConfig())
    const notifications: unknown[] = []
    client.private('user.42').listen('notification', (payload) => notifications.push(payload))

    await eventually(() => expect(pusherServer.subscriptions).toContain('private-user.42'))
    const auth = backend.log.find((r) => r.url === '/broadcasting/auth')!
    expect(auth.method).toBe('POST')
    expect(auth.headers.authorization).toBe('Bearer tok-rt')
    expect(JSON.parse(auth.body)).toEqual({ socket_id: expect.stringMatching(/^\d+\.\d+$/), channel_name: 'private-user.42' })

    pusherServer.trigger('private-user.42', 'notification', { notification: { context: 'Ada invited you' } })
    await eventually(() => expect(notifications).toEqual([{ notification: { context: 'Ada invited you' } }]))
  })

  it('leaves a refused channel silent', async () => {
    const client = setupRealtime(realtimeConfig())
    const refused = vi.fn()
    const handler = vi.fn()
    client.connection.subscribe('private-user.13').bind('pusher:subscription_error', refused)
    client.private('user.13').listen('notification', handler)
    client.private('user.42')

    await eventually(() => expect(refused).toHaveBeenCalled())
    await eventually(() => expect(pusherServer.subscriptions).toContain('private-user.42'))
    expect(pusherServer.subscriptions).not.toContain('private-user.13')
    expect(pusherServer.trigger('private-user.13', 'notification', {})).toBe(0)
    expect(handler).not.toHaveBeenCalled()
  })

  it('unbinds events and leaves channels', async () => {
    const client = setupRealtime(realtimeConfig())
    const started = vi.fn()
    const created = vi.fn()
    const channel = client.private('session.5').listen('session.started', started).listen('session.created', created)
    await eventually(() => expect(pusherServer.subscriptions).toContain('private-session.5'))

    channel.stopListening('session.created')
    pusherServer.trigger('private-session.5', 'session.created', {})
    pusherServer.trigger('private-session.5', 'session.started', { session: { id: 5 } })
    await eventually(() => expect(started.mock.calls.map((call) => call[0])).toEqual([{ session: { id: 5 } }]))
    expect(created).not.toHaveBeenCalled()

    client.leave('session.5')
    await eventually(() => expect(pusherServer.subscriptions).not.toContain('private-session.5'))
  })

  it('a channel left while its subscription is pending and joined again hears each event once, by its new handler', async () => {
    const client = setupRealtime(realtimeConfig())
    await eventually(() => expect(client.connection.connection.state).toBe('connected'))
    const before = vi.fn()
    const after = vi.fn()
    // pusher-js keeps the pending channel and hands it back on the next subscription.
    client.private('user.43').listen('notification', before)
    client.leave('user.43')
    client.private('user.43').listen('notification', after)
    await eventually(() => expect(pusherServer.subscriptions).toContain('private-user.43'))
    pusherServer.trigger('private-user.43', 'notification', { n: 1 })
    pusherServer.trigger('private-user.43', 'notification', { n: 2 })
    await eventually(() => expect(after.mock.calls.map((call) => call[0])).toEqual([{ n: 1 }, { n: 2 }]))
    expect(before).not.toHaveBeenCalled()
  })

  it('replaces the client an earlier page load left behind', async () => {
    const first = setupRealtime(realtimeConfig())
    await eventually(() => expect(first.connection.connection.state).toBe('connected'))
    const second = setupRealtime(realtimeConfig())
    expect(realtimeClient()).toBe(second)
    expect(first.connection.connection.state).toBe('disconnected')
    await eventually(() => expect(second.connection.connection.state).toBe('connected'))
    await eventually(() => expect(pusherServer.connectionCount()).toBe(1))
  })
})

describe('realtime options', () => {
  it.each([
    [{ host: '127.0.0.1', port: 6001, tls: false }, { wsHost: '127.0.0.1', wsPort: 6001, wssPort: 6001, forceTLS: false, enabledTransports: ['ws'] }],
    [{ host: 'rt.example', port: 0, tls: true }, { wsHost: 'rt.example', forceTLS: true, enabledTransports: ['wss'] }],
    [{ host: '', port: 0, tls: true }, { forceTLS: true, enabledTransports: ['wss'] }],
  ])('connect where the build says: %o', (given, expected) => {
    const options = pusherOptions({ appKey: APP_KEY, cluster: 'ap4', log: false, ...given })
    expect(options).toMatchObject({ cluster: 'ap4', enableStats: false, ...expected })
    if (!given.host) expect(options.wsHost).toBeUndefined()
    if (!given.port) expect(options.wsPort).toBeUndefined()
  })

  it('hands an authorisation refusal to the protocol client as an error, and switches logging', async () => {
    let captured: Options | undefined
    const FakePusher = vi.fn(function (this: object, _key: string, options: Options) {
      captured = options
      Object.assign(this, { subscribe: vi.fn(), unsubscribe: vi.fn(), disconnect: vi.fn() })
    }) as unknown as PusherConstructor & { logToConsole?: boolean }
    setupRealtime({ ...realtimeConfig(), log: true }, FakePusher)
    expect(FakePusher.logToConsole).toBe(true)

    const authorize = (captured!.channelAuthorization as { customHandler: Function }).customHandler
    const callback = vi.fn()
    authorize({ socketId: '1.2', channelName: 'private-user.13' }, callback)
    await eventually(() => expect(callback).toHaveBeenCalled())
    const [error, data] = callback.mock.calls[0]!
    expect(error).toBeInstanceOf(Error)
    expect(error.message).toBe('This action is unauthorized.')
    expect(data).toBeNull()
    ;(realtimeClient()!.connection as unknown as Pusher).disconnect()
  })
})
