// The window's shared handle of store.json, the start-up defaults and the small helpers that
// several pages use.
import { SettingsStore } from '@/native'
import { STORE_FILE, storeDefaults, type Blocklist, type BlockerWebsite, type StoreKey, type StoreSchema } from './keys'

export type AppSettingsStore = SettingsStore<StoreSchema>

let shared: Promise<AppSettingsStore> | undefined

/**
 * Opens store.json with automatic saving the first time this window needs it and hands the same
 * handle to every later caller. A failed open is not kept, so the next caller tries again.
 */
export function openSettingsStore(): Promise<AppSettingsStore> {
  if (!shared) {
    const opening = SettingsStore.open<StoreSchema>(STORE_FILE, { autoSave: true })
    shared = opening
    opening.catch(() => {
      if (shared === opening) shared = undefined
    })
  }
  return shared
}

/** Forgets the window's handle (tests; a page reload does the same). */
export function resetSettingsStoreHandle(): void {
  shared = undefined
}

/**
 * Writes the default of every listed key that is missing; keys already present, whatever their
 * value, are left alone. Answers the keys written.
 */
export async function writeMissingDefaults(store?: AppSettingsStore): Promise<StoreKey[]> {
  const target = store ?? (await openSettingsStore())
  const written: StoreKey[] = []
  const defaults = storeDefaults()
  for (const key of Object.keys(defaults) as StoreKey[]) {
    if (await target.has(key)) continue
    await target.set(key, defaults[key] as StoreSchema[typeof key])
    written.push(key)
  }
  return written
}

/** The stored web-blocker websites whose category is one of the given ones. */
export async function websitesForCategories(categories: readonly string[]): Promise<BlockerWebsite[]> {
  const websites = await (await openSettingsStore()).get('websites')
  if (!Array.isArray(websites)) return []
  return websites.filter((site) => site && categories.includes(site.category))
}

/** The stored custom blocklist object. */
export async function storedBlocklist(): Promise<Blocklist | undefined> {
  return (await openSettingsStore()).get('blocklist')
}

/** The stored Slack token. */
export async function storedSlackToken(): Promise<string | null | undefined> {
  return (await openSettingsStore()).get('slack_access_token')
}

/** Stores the web-blocker websites and saves at once. */
export async function saveWebsites(websites: BlockerWebsite[]): Promise<void> {
  const store = await openSettingsStore()
  await store.set('websites', websites)
  await store.save()
}
