// The quick-start choices of one window, copied from the stored `quick_start` at every start.
// The settings dialog edits and stores them; the dashboard's "Quick Start" reads them.
import { defineStore } from 'pinia'
import type { QuickStartSettings } from '@/settings/keys'

export interface QuickStartForm {
  enable: boolean
  name: string
  type: 'drop-in' | 'standard'
  is_public: boolean | 0 | 1
  duration: number
  collaborator: string[]
  website_blocker_enabled: boolean
  snooze_enabled: boolean
}

export function newQuickStartForm(): QuickStartForm {
  return {
    enable: false,
    name: '',
    type: 'drop-in',
    is_public: 1,
    duration: 60,
    collaborator: [],
    website_blocker_enabled: false,
    snooze_enabled: false,
  }
}

export const useQuickStartStore = defineStore('quickStartStore', {
  state: () => ({ enabled: false, formModel: newQuickStartForm() }),
  actions: {
    /** Nothing to fetch: the choices live in the settings store. */
    async fetch(): Promise<void> {},
    /** Nothing to send: the settings dialog stores the choices itself. */
    async update(): Promise<void> {},
    /**
     * Copies the stored settings: `enable` into `enabled`, the session fields into the form
     * (`is_public` as a boolean). Missing fields keep what the form holds.
     */
    load(settings: Partial<QuickStartSettings> | null | undefined) {
      if (!settings || typeof settings !== 'object' || Array.isArray(settings)) return
      if (settings.enable !== undefined) this.enabled = settings.enable === true
      const next: QuickStartForm = { ...this.formModel, enable: this.enabled }
      if (typeof settings.name === 'string') next.name = settings.name
      if (settings.type === 'drop-in' || settings.type === 'standard') next.type = settings.type
      if (settings.is_public !== undefined) next.is_public = Boolean(settings.is_public)
      if (typeof settings.duration === 'number' && Number.isFinite(settings.duration)) next.duration = settings.duration
      if (Array.isArray(settings.collaborator)) next.collaborator = settings.collaborator.filter((entry): entry is string => typeof entry === 'string')
      if (typeof settings.website_blocker_enabled === 'boolean') next.website_blocker_enabled = settings.website_blocker_enabled
      if (typeof settings.snooze_enabled === 'boolean') next.snooze_enabled = settings.snooze_enabled
      this.formModel = next
    },
  },
})
