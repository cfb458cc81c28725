// A protocol client in place of pusher-js under the pages' own realtime client (setupRealtime):
// channels are kept by name while subscribed, and each keeps every handler bound to it, the same
// function twice included, until it is unbound, as pusher-js does. A test delivers an event by
// hand; it reaches every handler bound on a subscribed channel.
import { PRIVATE_PREFIX, realtimeClient, setupRealtime, type PusherConstructor, type RealtimeHandler } from '@/api/realtime'

const SLOT = '__tarnwellRealtime'

class FakeChannel {
  readonly bound: { event: string; handler: RealtimeHandler }[] = []
  constructor(readonly name: string) {}
  bind(event: string, handler: RealtimeHandler) {
    this.bound.push({ event, handler })
    return this
  }
  /** pusher-js rules: no arguments unbinds all; an event alone all of its handlers; a handler alone it everywhere. */
  unbind(event?: string, handler?: RealtimeHandler) {
    const keep = this.bound.filter(
      (entry) => !((event === undefined || entry.event === event) && (handler === undefined || entry.handler === handler)),
    )
    this.bound.splice(0, this.bound.length, ...keep)
    return this
  }
}

export interface FakeRealtime {
  /** Channels subscribed, by name without the "private-" prefix, in order. */
  joined: string[]
  /** Channels unsubscribed, in order. */
  left: string[]
  /** Names of the channels subscribed now. */
  subscribed(): string[]
  /** Every handler bound to `event` on the subscribed channel, in binding order (none when not subscribed). */
  handlers(channel: string, event: string): RealtimeHandler[]
  /** The service sends `event` on `channel`: every bound handler runs. Answers how many ran. */
  deliver(channel: string, event: string, payload: unknown): number
}

export function installFakeRealtime(): FakeRealtime {
  const channels = new Map<string, FakeChannel>()
  const joined: string[] = []
  const left: string[] = []
  const bare = (name: string) => (name.startsWith(PRIVATE_PREFIX) ? name.slice(PRIVATE_PREFIX.length) : name)
  const FakePusher = function FakePusher(this: Record<string, unknown>) {
    Object.assign(this, {
      subscribe(name: string) {
        let channel = channels.get(name)
        if (!channel) {
          channel = new FakeChannel(name)
          channels.set(name, channel)
          joined.push(bare(name))
        }
        return channel
      },
      unsubscribe(name: string) {
        if (channels.delete(name)) left.push(bare(name))
      },
      disconnect() {},
    })
  } as unknown as PusherConstructor
  setupRealtime({ appKey: 'test', cluster: 'ap4', host: '127.0.0.1', port: 1, tls: false, log: false }, FakePusher)
  const handlers = (channel: string, event: string) =>
    (channels.get(PRIVATE_PREFIX + channel)?.bound ?? []).filter((entry) => entry.event === event).map((entry) => entry.handler)
  return {
    joined,
    left,
    subscribed: () => [...channels.keys()].map(bare),
    handlers,
    deliver(channel, event, payload) {
      const bound = handlers(channel, event)
      for (const handler of bound) handler(payload)
      return bound.length
    },
  }
}

export function uninstallFakeRealtime() {
  realtimeClient()?.disconnect()
  delete (globalThis as Record<string, unknown>)[SLOT]
}
