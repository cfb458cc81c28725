// The keys of store.json that the pages read or write, with their value shapes and the defaults
// written at start when a key is missing.
import type { JsonObject, JsonValue } from '@/native'

export const STORE_FILE = 'store.json'

export interface BlockerWebsite {
  category: string
  name: string
  url: string
  [field: string]: JsonValue
}

export interface Blocklist {
  urls: string[]
  [field: string]: JsonValue
}

export interface PresenceRecord {
  pSessionId: number | string
  presence: (number | null)[]
  attackIndex: number | null
  celebrateIndex: number | null
  [field: string]: JsonValue
}

export interface QuickStartSettings {
  enable: boolean
  name: string
  type: 'drop-in' | 'standard'
  is_public: 0 | 1
  duration: number
  collaborator: string[]
  website_blocker_enabled: boolean
  snooze_enabled: boolean
  [field: string]: JsonValue
}

export type BlockerPreset = 'preset' | 'custom'
export type InviteReminderType = 'remind' | 'no-remind' | 'no-action'

/** Every key of store.json with the shape of its value. */
export interface StoreSchema {
  corvane_access_token: string | null
  corvane_refresh_token: string | null
  user: JsonObject
  organization: JsonObject
  tnw_user_id: number
  slack_access_token: string | null
  websites: BlockerWebsite[]
  blocklist: Blocklist
  blocker_presets: BlockerPreset
  blocker_presets_selected: string[]
  presences: PresenceRecord[]
  fresh: boolean
  'default-camera-device': string
  quick_start: QuickStartSettings
  pellory_enabled: boolean
  pellory_ready: boolean
  is_camera_allowed: boolean
  theme: 'dark' | 'light'
  invite_reminder_type: InviteReminderType
  invite_reminder_days: number
  ai_enabled: boolean
  ai_active_model: string
  daily_reminder_enabled: boolean
  app_open_since: string
  /**
   * Id of the focus session running in this process, set by the session page while it runs and
   * removed when it is left. Every window reads it to know whether a session is under way.
   */
  active_session_id: number | string
}

export type StoreKey = keyof StoreSchema

/** Keys whose values the store keeps in the system keyring instead of the file. */
export const CREDENTIAL_KEYS: readonly StoreKey[] = ['corvane_access_token', 'corvane_refresh_token', 'slack_access_token']

export const PRESET_CATEGORIES = ['social', 'communication', 'news', 'gaming', 'finance', 'commerce'] as const

/**
 * Defaults written at start when the key is missing, in writing order. A function so that every
 * start gets fresh objects.
 */
export function storeDefaults(): { [K in StoreKey]?: StoreSchema[K] } {
  return {
    presences: [],
    fresh: true,
    blocklist: { urls: [] },
    user: {},
    corvane_access_token: '',
    'default-camera-device': '',
    blocker_presets: 'preset',
    blocker_presets_selected: [...PRESET_CATEGORIES],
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
}
