// A stand-in for the desktop shell in page tests: one fake native side (settings stores,
// command handlers, the event bus) and any number of windows, each with its own
// `window.__native` object that speaks the contract of src/native/README.md.
import type { NativeBridge, NativeEventMessage, Unlisten } from '@/native/bridge'
import { isValidEventName, PLUGIN_PREFIX, platformRefusal } from './shellContract'

type Json = null | boolean | number | string | Json[] | { [key: string]: Json }
export type CommandHandler = (args: Record<string, unknown>, label: string) => unknown

export interface RecordedCall {
  window: string
  cmd: string
  args: Record<string, unknown>
}

/** The shell's name for the JSON kind of a value, as its argument refusals spell it. */
const kindOf = (value: unknown): string => {
  if (value === null || value === undefined) return 'null'
  if (Array.isArray(value)) return 'array'
  if (typeof value === 'number') return Number.isInteger(value) ? 'integer' : 'floating-point number'
  return typeof value === 'object' ? 'object' : typeof value
}

const clone = <T>(value: T): T => (value === undefined ? value : JSON.parse(JSON.stringify(value)))

export interface RefusedCall extends RecordedCall {
  error: string
}

export class FakeNative {
  /** The bridges made since the last `takeCreated` (the test set-up checks their refusals). */
  private static created: FakeNative[] = []
  /** Every call of every window, in order. */
  readonly calls: RecordedCall[] = []
  /**
   * Platform calls the real shell refuses (not granted to the calling window, or not served).
   * A test fails when any is left.
   */
  readonly refused: RefusedCall[] = []
  /** The settings stores by file name; keys keep their insertion order. */
  readonly stores = new Map<string, Map<string, Json>>()
  /** Store files whose `load` fails with the given text. */
  readonly brokenStores = new Map<string, string>()
  private readonly handlers = new Map<string, CommandHandler>()
  private readonly listeners = new Map<string, Set<{ label: string; cb: (m: NativeEventMessage) => void }>>()
  private readonly windows = new Map<string, NativeBridge>()
  /** When false, `listen` answers the stop function directly instead of a promise of it. */
  listenAnswersPromise = true
  /** The labels of the open windows (for `emit_to`); every window with a bridge unless a shell says. */
  openWindows: () => Iterable<string> = () => this.windows.keys()

  constructor() {
    FakeNative.created.push(this)
  }

  /** The bridges made since the last call, forgotten by it. */
  static takeCreated(): FakeNative[] {
    return FakeNative.created.splice(0)
  }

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

  /** A native-side delete: removes the key and tells every window, as the core does. */
  nativeDelete(key: string, path = 'store.json'): void {
    this.store(path).delete(key)
    this.deliver('store://change', { path, key, value: null, exists: false })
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
      // As in the shell's bridge script: both are platform calls of the event service.
      emit: async (event, payload) => {
        await this.invoke(label, 'plugin:event|emit', { event, payload: payload === undefined ? null : payload })
      },
      emitTo: async (target, event, payload) => {
        await this.invoke(label, 'plugin:event|emit_to', { target, event, payload: payload === undefined ? null : payload })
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
    if (cmd.startsWith(PLUGIN_PREFIX)) {
      // Refused here exactly when the real shell refuses: not granted to this window, or not served.
      const refusal = platformRefusal(cmd, label)
      if (refusal !== null) {
        this.refused.push({ window: label, cmd, args, error: refusal })
        throw new Error(refusal)
      }
      if (cmd.startsWith('plugin:store|')) return this.storeOp(cmd.slice('plugin:store|'.length), args)
      if (cmd.startsWith('plugin:event|')) return this.eventOp(cmd, args)
      const handler = this.handlers.get(cmd)
      if (!handler) throw new Error(`the fake shell has no answer scripted for ${cmd}`)
      return clone(await handler(args, label)) ?? null
    }
    const handler = this.handlers.get(cmd)
    if (!handler) throw new Error(`Command ${cmd} not found`)
    return clone(await handler(args, label)) ?? null
  }

  private eventOp(cmd: string, args: Record<string, unknown>): null {
    const refusal = (key: string, reason: string) => new Error(`invalid args \`${key}\` for command \`${cmd}\`: ${reason}`)
    const text = (key: string): string => {
      if (!(key in args)) throw refusal(key, `command ${cmd} missing required key ${key}`)
      if (typeof args[key] !== 'string') throw refusal(key, `invalid type: ${kindOf(args[key])}, expected a string`)
      return args[key] as string
    }
    const event = text('event')
    if (!isValidEventName(event)) throw refusal('event', "event names may only hold letters, digits, '-', '/', ':' and '_'")
    const payload = 'payload' in args ? args.payload : null
    if (cmd === 'plugin:event|emit') {
      this.deliver(event, payload)
      return null
    }
    const target = text('target')
    if (![...this.openWindows()].includes(target)) throw new Error(`No window labelled \`${target}\` to receive the event \`${event}\``)
    this.deliver(event, payload, target)
    return null
  }

  private storeOp(op: string, args: Record<string, unknown>): unknown {
    const path = args.path === undefined || args.path === null ? 'store.json' : String(args.path)
    if (op === 'load' || op === 'get_store') {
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
      case 'reset':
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
