// A realtime client in place of the Pusher one: records the private channels joined and left and
// keeps each channel's handlers, so a test can deliver an event by hand.
import type { PrivateChannel, RealtimeClient, RealtimeHandler } from '@/api/realtime'

const SLOT = '__tarnwellRealtime'

export interface FakeRealtime {
  // channel name → event → handler
  handlers: Map<string, Map<string, RealtimeHandler>>
  joined: string[]
  left: string[]
}

export function installFakeRealtime(): FakeRealtime {
  const handlers = new Map<string, Map<string, RealtimeHandler>>()
  const joined: string[] = []
  const left: string[] = []
  const client = {
    private(name: string) {
      joined.push(name)
      const own = handlers.get(name) ?? new Map<string, RealtimeHandler>()
      handlers.set(name, own)
      const channel: PrivateChannel = {
        name,
        listen(event, handler) {
          own.set(event, handler)
          return channel
        },
        stopListening(event) {
          own.delete(event)
          return channel
        },
      }
      return channel
    },
    leave: (name: string) => left.push(name),
    disconnect() {},
  } as unknown as RealtimeClient
  ;(globalThis as Record<string, unknown>)[SLOT] = client
  return { handlers, joined, left }
}

export function uninstallFakeRealtime() {
  delete (globalThis as Record<string, unknown>)[SLOT]
}
