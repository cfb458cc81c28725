// The realtime client of one window: a Pusher-protocol connection whose private channels are
// authorised by the backend through apiRequest. Channel and event names are the wire names
// without the "private-" prefix and without a leading point ("user.42", "session.started").
import Pusher, { type Channel, type Options } from 'pusher-js'
import { appConfig, type RealtimeConfig } from '@/config'
import { postBroadcastingAuth } from './endpoints'

export type RealtimeHandler = (payload: any) => void

export interface PrivateChannel {
  readonly name: string
  /** Binds a handler to an event of this channel. */
  listen(event: string, handler: RealtimeHandler): PrivateChannel
  /** Unbinds one handler, or every handler of the event when none is given. */
  stopListening(event: string, handler?: RealtimeHandler): PrivateChannel
}

export interface RealtimeClient {
  /** Subscribes to the private channel `private-<name>` (once) and answers it. */
  private(name: string): PrivateChannel
  /** Leaves the private channel `private-<name>`. */
  leave(name: string): void
  disconnect(): void
  /** The underlying protocol client (diagnostics). */
  readonly connection: Pusher
}

/** The parts of the protocol client this module uses; tests hand in their own. */
export type PusherConstructor = new (key: string, options: Options) => Pusher

export const PRIVATE_PREFIX = 'private-'

/** Protocol options for a realtime configuration, with channel authorisation through apiRequest. */
export function pusherOptions(config: RealtimeConfig): Options {
  const options: Options = {
    cluster: config.cluster,
    forceTLS: config.tls,
    enabledTransports: config.tls ? ['wss'] : ['ws'],
    enableStats: false,
    channelAuthorization: {
      customHandler: ({ socketId, channelName }, callback) => {
        postBroadcastingAuth(socketId, channelName).then(
          (reply) => callback(null, reply),
          (failure) => callback(failure instanceof Error ? failure : new Error(describeFailure(failure)), null),
        )
      },
    },
  }
  if (config.host) {
    options.wsHost = config.host
    if (config.port) {
      options.wsPort = config.port
      options.wssPort = config.port
    }
  }
  return options
}

function describeFailure(failure: unknown): string {
  if (failure && typeof failure === 'object' && typeof (failure as { message?: unknown }).message === 'string') {
    return (failure as { message: string }).message
  }
  return failure === undefined ? 'channel authorisation refused' : JSON.stringify(failure)
}

class Client implements RealtimeClient {
  private readonly channels = new Map<string, { wrapped: PrivateChannel; channel: Channel }>()

  constructor(readonly connection: Pusher) {}

  private(name: string): PrivateChannel {
    const known = this.channels.get(name)
    if (known) return known.wrapped
    const channel: Channel = this.connection.subscribe(PRIVATE_PREFIX + name)
    const wrapped: PrivateChannel = {
      name,
      listen(event, handler) {
        channel.bind(event, handler)
        return wrapped
      },
      stopListening(event, handler) {
        channel.unbind(event, handler)
        return wrapped
      },
    }
    this.channels.set(name, { wrapped, channel })
    return wrapped
  }

  leave(name: string): void {
    // The protocol client keeps a channel whose subscription is still pending, handlers and all,
    // and hands it back on the next subscription: a left channel must carry no handler.
    this.channels.get(name)?.channel.unbind()
    this.channels.delete(name)
    this.connection.unsubscribe(PRIVATE_PREFIX + name)
  }

  disconnect(): void {
    this.channels.clear()
    this.connection.disconnect()
  }
}

const SLOT = '__tarnwellRealtime' as const
type Slot = { [SLOT]?: RealtimeClient }

/**
 * Sets up this window's realtime client: disconnects one that an earlier load of the page left
 * behind, connects a new one and keeps it as the window's client.
 */
export function setupRealtime(config: RealtimeConfig = appConfig.realtime, PusherImpl: PusherConstructor = Pusher): RealtimeClient {
  const slot = globalThis as Slot
  slot[SLOT]?.disconnect()
  ;(PusherImpl as unknown as { logToConsole?: boolean }).logToConsole = config.log
  const client = new Client(new PusherImpl(config.appKey, pusherOptions(config)))
  slot[SLOT] = client
  return client
}

/** This window's realtime client (undefined before setupRealtime). */
export function realtimeClient(): RealtimeClient | undefined {
  return (globalThis as Slot)[SLOT]
}
