// A stand-in for the desktop shell in page tests: one fake native side (settings stores,
// command handlers, the event bus) and any number of windows, each with its own
// `window.__native` object that speaks the contract of src/native/README.md.
import type { NativeBridge, NativeEventMessage, Unlisten } from '@/native/bridge'

type Json = null | boolean | number | string | Json[] | { [key: string]: Json }
export type CommandHandler = (args: Record<string, unknown>, label: string) => unknown

export interface RecordedCall {
  window: string
  cmd: string
  args: Record<string, unknown>
}

const clone = <T>(value: T): T => (value === undefined ? value : JSON.parse(JSON.stringify(value)))

export class FakeNative {
  /** Every call of every window, in order. */
  readonly calls: RecordedCall[] = []
  /** The settings stores by file name; keys keep their insertion order. */
  readonly stores = new Map<string, Map<string, Json>>()
  /** Store files whose `load` fails with the given text. */
  readonly brokenStores = new Map<string, string>()
  private readonly handlers = new Map<string, CommandHandler>()
  private readonly listeners = new Map<string, Set<{ label: string; cb: (m: NativeEventMessage) => void }>>()
  private readonly windows = new Map<string, NativeBridge>()
  /** When false, `listen` answers the stop function directly instead of a promise of it. */
  listenAnswersPromise = true

  /** Answers the command `name` with what the handler returns (or throws). */
  handle(name: string, handler: CommandHandler): this {
    this.handlers.set(name, handler)
    return this
  }

  callsOf(cmd: string): RecordedCall[] {
    return this.calls.filter((call) => call.cmd === cmd)
  }

  store(path = 'store.json'): Map<string, Json> {
    let store = this.stores.get(path)
    if (!store) {
      store = new Map()
      this.stores.set(path, store)
    }
    return store
  }

  /** The store as a plain object (what store.json would hold, credentials included). */
  storeObject(path = 'store.json'): Record<string, Json> {
    return Object.fromEntries(this.store(path))
  }

  /** A native-side write: changes the store and tells every window, as the core does. */
  nativeSet(key: string, value: Json, path = 'store.json'): void {
    this.store(path).set(key, clone(value))
    this.deliver('store://change', { path, key, value: clone(value), exists: true })
  }

  /** Sends an event from the native side to every window. */
  nativeEmit(event: string, payload: unknown = null): void {
    this.deliver(event, payload)
  }

  listenerCount(event: string): number {
    return this.listeners.get(event)?.size ?? 0
  }

  /** The bridge object of window `label` (created on first use). */
  window(label: string): NativeBridge {
    let bridge = this.windows.get(label)
    if (bridge) return bridge
    bridge = {
      label,
      invoke: (cmd, args = {}) => this.invoke(label, cmd, args),
      listen: (event, cb) => {
        const entry = { label, cb }
        let set = this.listeners.get(event)
        if (!set) this.listeners.set(event, (set = new Set()))
        set.add(entry)
        const stop: Unlisten = () => {
          this.listeners.get(event)?.delete(entry)
        }
        return this.listenAnswersPromise ? Promise.resolve(stop) : stop
      },
      emit: async (event, payload) => {
        this.deliver(event, payload)
      },
      emitTo: async (target, event, payload) => {
        if (!this.windows.has(target)) throw new Error(`window not found: ${target}`)
        this.deliver(event, payload, target)
      },
    }
    this.windows.set(label, bridge)
    return bridge
  }

  /** Makes `label` the window this test's page runs in. */
  install(label = 'main'): this {
    window.__native = this.window(label)
    return this
  }

  static uninstall(): void {
    delete window.__native
  }

  private deliver(event: string, payload: unknown, onlyLabel?: string): void {
    for (const entry of [...(this.listeners.get(event) ?? [])]) {
      if (onlyLabel === undefined || entry.label === onlyLabel) entry.cb({ event, payload: clone(payload) })
    }
  }

  private async invoke(label: string, cmd: string, rawArgs: Record<string, unknown>): Promise<unknown> {
    const args = clone(rawArgs) ?? {}
    this.calls.push({ window: label, cmd, args })
    await Promise.resolve()
    if (cmd.startsWith('plugin:store|')) return this.storeOp(cmd.slice('plugin:store|'.length), args)
    const handler = this.handlers.get(cmd)
    if (!handler) throw new Error(`Command ${cmd} not found`)
    return clone(await handler(args, label)) ?? null
  }

  private storeOp(op: string, args: Record<string, unknown>): unknown {
    const path = String(args.path)
    if (op === 'load') {
      const broken = this.brokenStores.get(path)
      if (broken !== undefined) throw new Error(broken)
      this.store(path)
      return null
    }
    if (!this.stores.has(path)) throw new Error(`store not loaded: ${path}`)
    const store = this.store(path)
    const key = args.key as string
    const changed = (k: string | null, exists: boolean, value: Json = null) =>
      this.deliver('store://change', { path, key: k, value, exists })
    switch (op) {
      case 'get':
        return store.has(key) ? { exists: true, value: clone(store.get(key)!) } : { exists: false, value: null }
      case 'set':
        if (!('value' in args)) throw new Error('invalid args `value` for command `set`: missing value')
        store.set(key, clone(args.value as Json))
        changed(key, true, clone(args.value as Json))
        return null
      case 'delete': {
        const existed = store.delete(key)
        if (existed) changed(key, false)
        return existed
      }
      case 'has':
        return store.has(key)
      case 'keys':
        return [...store.keys()]
      case 'values':
        return [...store.values()]
      case 'entries':
        return [...store.entries()]
      case 'length':
        return store.size
      case 'clear':
        store.clear()
        changed(null, false)
        return null
      case 'save':
      case 'reload':
        return null
      default:
        throw new Error(`Command plugin:store|${op} not found`)
    }
  }
}
