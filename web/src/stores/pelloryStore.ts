// The Pellory OKR service as the pages see it: whether the integration is on and ready, the
// user's OKR-service id and the chosen organisation's `uuid` there, and the two listings.
import { defineStore } from 'pinia'
import { getPelloryHuddles, getPelloryTaskPriorities, getPelloryUser, type Envelope } from '@/api/endpoints'
import type { JsonObject } from '@/native'
import { openSettingsStore } from '@/settings/store'
import { useAppStates } from './appStates'

export type PriorityMode = 'daily' | 'weekly'
/** A day ("2026-03-02") for the daily mode; a week with its last day in `to` for the weekly one. */
export type PriorityDate = string | { from?: string; to: string }

/** A whole number from a JSON number or a numeric text ("12" and 12 are the same id). */
export function idNumber(value: unknown): number | undefined {
  if (typeof value === 'number') return Number.isFinite(value) ? value : undefined
  if (typeof value === 'string' && value.trim() !== '') {
    const n = Number(value.trim())
    return Number.isFinite(n) ? n : undefined
  }
  return undefined
}

function statusOf(reason: unknown): unknown {
  if (reason === null || typeof reason !== 'object') return undefined
  const r = reason as { status?: unknown; statusCode?: unknown }
  return r.status ?? r.statusCode
}

function isObject(value: unknown): value is JsonObject {
  return value !== null && typeof value === 'object' && !Array.isArray(value)
}

export const usePelloryStore = defineStore('pelloryStore', {
  state: () => ({
    isPelloryEnabled: false,
    isPelloryReady: false,
    /** The chosen organisation has no counterpart in the OKR service. */
    orgIsNotSync: false,
    /** The user's id in the OKR service (known after a successful sync). */
    userId: null as number | string | null,
    /** The chosen organisation's `uuid` in the OKR service (known after a successful sync). */
    organizationUuid: null as string | null,
  }),
  actions: {
    /**
     * Asks the OKR service for the user and matches the stored organisation against its
     * organisations. Answers true on success, false on any failure; never rejects. Only a refusal
     * with the status 401 switches the integration off.
     */
    async sync(): Promise<boolean> {
      let reply: Envelope
      try {
        const store = await openSettingsStore()
        const organization = await store.get('organization')
        reply = await getPelloryUser(useAppStates().token)
        const data = (isObject(reply?.data) ? reply.data : {}) as { user_id?: number | string; organizations?: unknown }
        this.userId = data.user_id ?? null
        this.isPelloryReady = true
        await store.set('pellory_ready', true)
        if (isObject(organization)) {
          const wanted = idNumber(organization.id)
          const organizations = Array.isArray(data.organizations) ? data.organizations : []
          const match = organizations.find(
            (entry): entry is { uuid?: string; vantrel_id?: unknown } =>
              isObject(entry) && wanted !== undefined && idNumber(entry.vantrel_id) === wanted,
          )
          if (match) {
            const uuid = match.uuid ?? null
            const updated: JsonObject = { ...organization, uuid }
            this.organizationUuid = typeof uuid === 'string' ? uuid : null
            await store.set('organization', updated)
            const appStates = useAppStates()
            if (idNumber(appStates.organization.id) === wanted) appStates.setOrgValue({ ...appStates.organization, uuid: uuid ?? undefined })
            this.orgIsNotSync = false
          } else {
            this.orgIsNotSync = true
          }
        }
        await store.save()
        return true
      } catch (reason) {
        if (statusOf(reason) === 401) {
          this.isPelloryReady = false
          this.isPelloryEnabled = false
          try {
            const store = await openSettingsStore()
            await store.set('pellory_enabled', false)
            await store.set('pellory_ready', false)
            await store.save()
          } catch (error) {
            console.warn('could not switch the OKR integration off:', error)
          }
        } else {
          console.warn('OKR service sync failed:', reason)
        }
        return false
      }
    },

    /** The user's huddles in the chosen organisation. */
    fetchHuddles(): Promise<Envelope> {
      return getPelloryHuddles(useAppStates().token, this.organizationUuid ?? '', this.userId ?? '')
    },

    /** The task priorities of one huddle for a day ("daily") or up to the end of a week ("weekly"). */
    fetchTasks(huddleId: number | string, date: PriorityDate, mode: PriorityMode): Promise<Envelope> {
      const base = { huddle_id: huddleId, user_id: this.userId ?? '' }
      const query =
        mode === 'weekly'
          ? { ...base, or_earlier_priority_date: typeof date === 'string' ? date : date.to, by_week: true }
          : { ...base, priority_date: typeof date === 'string' ? date : date.to }
      return getPelloryTaskPriorities(useAppStates().token, this.organizationUuid ?? '', query)
    },
  },
})
