// Client of the shared settings store (the platform service "store"). Every handle of one file
// name reaches the one store the process keeps in memory, shared with the native side and every
// other window; a value set anywhere is seen everywhere at once. The store saves itself shortly
// after the last change; writers that need the file on disk at once call save().
import { invokeRaw, listenRaw, type Unlisten } from './bridge'
import { STORE_CHANGE_EVENT, type StoreChange } from './events'
import type { JsonValue } from './types'

/** Operation names of the platform store service: `plugin:store|<op>`. */
export const STORE_OPS = {
  load: 'plugin:store|load',
  get: 'plugin:store|get',
  set: 'plugin:store|set',
  delete: 'plugin:store|delete',
  has: 'plugin:store|has',
  keys: 'plugin:store|keys',
  values: 'plugin:store|values',
  entries: 'plugin:store|entries',
  length: 'plugin:store|length',
  clear: 'plugin:store|clear',
  save: 'plugin:store|save',
  reload: 'plugin:store|reload',
} as const

type AnySchema = Record<string, JsonValue>

export interface OpenStoreOptions {
  /** Ask for automatic saving after changes (the native store saves itself in any case). */
  autoSave?: boolean
}

export class SettingsStore<S extends object = AnySchema> {
  private constructor(readonly path: string) {}

  /**
   * Opens (or joins) the store kept in `path`, a plain file name such as "store.json". Rejects
   * with the store's error text when the file cannot be read.
   */
  static async open<S extends object = AnySchema>(path: string, options: OpenStoreOptions = {}): Promise<SettingsStore<S>> {
    await invokeRaw(STORE_OPS.load, { path, autoSave: options.autoSave ?? true })
    return new SettingsStore<S>(path)
  }

  /** The stored value, or undefined when the key was never set (or was deleted). */
  async get<K extends keyof S & string>(key: K): Promise<S[K] | undefined> {
    const answer = (await invokeRaw(STORE_OPS.get, { path: this.path, key })) as { exists: boolean; value: JsonValue }
    return answer && answer.exists ? (answer.value as S[K]) : undefined
  }

  async set<K extends keyof S & string>(key: K, value: S[K]): Promise<void> {
    if (value === undefined) throw new TypeError(`settings store: no value given for ${key}`)
    await invokeRaw(STORE_OPS.set, { path: this.path, key, value })
  }

  /** Removes a key; true when it existed. */
  async delete(key: keyof S & string): Promise<boolean> {
    return (await invokeRaw(STORE_OPS.delete, { path: this.path, key })) as boolean
  }

  async has(key: keyof S & string): Promise<boolean> {
    return (await invokeRaw(STORE_OPS.has, { path: this.path, key })) as boolean
  }

  async keys(): Promise<string[]> {
    return (await invokeRaw(STORE_OPS.keys, { path: this.path })) as string[]
  }

  async values(): Promise<JsonValue[]> {
    return (await invokeRaw(STORE_OPS.values, { path: this.path })) as JsonValue[]
  }

  async entries(): Promise<[string, JsonValue][]> {
    return (await invokeRaw(STORE_OPS.entries, { path: this.path })) as [string, JsonValue][]
  }

  async length(): Promise<number> {
    return (await invokeRaw(STORE_OPS.length, { path: this.path })) as number
  }

  /** Removes every key. */
  async clear(): Promise<void> {
    await invokeRaw(STORE_OPS.clear, { path: this.path })
  }

  /** Writes the store to its file now. */
  async save(): Promise<void> {
    await invokeRaw(STORE_OPS.save, { path: this.path })
  }

  /** Reads the file again, replacing what is in memory. */
  async reload(): Promise<void> {
    await invokeRaw(STORE_OPS.reload, { path: this.path })
  }

  /** Every change of this store, by any writer (native, this or another window). */
  onChange(handler: (change: StoreChange) => void): Promise<Unlisten> {
    return listenRaw<StoreChange>(STORE_CHANGE_EVENT, (change) => {
      if (change && change.path === this.path) handler(change)
    })
  }

  /**
   * Changes of one key: the handler gets the new value, or undefined when the key is gone.
   * After a clear or reload of the whole store the key is read again and handed over.
   */
  onKeyChange<K extends keyof S & string>(key: K, handler: (value: S[K] | undefined) => void): Promise<Unlisten> {
    return this.onChange((change) => {
      if (change.key === key) {
        handler(change.exists ? (change.value as S[K]) : undefined)
      } else if (change.key === null) {
        this.get(key).then(handler, () => handler(undefined))
      }
    })
  }
}
