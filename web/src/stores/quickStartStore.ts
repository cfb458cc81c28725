// The quick-start form of one window, filled from the stored `quick_start` at start.
import { defineStore } from 'pinia'
import { storeDefaults, type QuickStartSettings } from '@/settings/keys'

export interface QuickStartForm {
  enable: boolean
  name: string
  type: 'drop-in' | 'standard'
  is_public: 0 | 1
  duration: number
  collaborator: string[]
  website_blocker_enabled: boolean
  snooze_enabled: boolean
}

function defaults(): QuickStartForm {
  const stored = storeDefaults().quick_start as QuickStartSettings
  return { ...stored, collaborator: [...stored.collaborator] }
}

export const useQuickStartStore = defineStore('quickStartStore', {
  state: () => ({ form: defaults() as QuickStartForm }),
  actions: {
    /** Copies the stored settings into the form; missing fields keep their defaults. */
    load(settings: Partial<QuickStartSettings> | null | undefined) {
      if (!settings || typeof settings !== 'object' || Array.isArray(settings)) return
      const next = { ...this.form } as QuickStartForm
      for (const key of Object.keys(next) as (keyof QuickStartForm)[]) {
        if (settings[key] !== undefined) (next as unknown as Record<string, unknown>)[key] = settings[key]
      }
      next.collaborator = Array.isArray(next.collaborator) ? [...next.collaborator] : []
      this.form = next
    },
  },
})
