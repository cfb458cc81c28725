// Global page state of one window.
import { defineStore } from 'pinia'
import { postUserSync } from '@/api/endpoints'

export interface Organization {
  id?: number | string
  name?: string
  uuid?: string
  [field: string]: unknown
}

export const USER_SYNC_ALERT = 'something went wrong on user sync, reload and try again.'

/**
 * Reads a server time given as ISO 8601 text or as milliseconds since the epoch. Answers the
 * milliseconds, or undefined when the value is missing or cannot be read.
 */
export function parseServerTime(value: unknown): number | undefined {
  if (typeof value === 'number') return Number.isFinite(value) ? value : undefined
  if (typeof value === 'string') {
    const text = value.trim()
    if (text === '') return undefined
    if (/^-?\d+(\.\d+)?$/.test(text)) return Number(text)
    const ms = Date.parse(text)
    return Number.isNaN(ms) ? undefined : ms
  }
  return undefined
}

export const useAppStates = defineStore('appStates', {
  state: () => ({
    user: {} as Record<string, unknown>,
    organization: {} as Organization,
    token: '' as string,
    isAuthenticating: false,
    isAuthSuccess: false,
    isExchangingToken: false,
    handled: false,
    isSyncing: false,
    /** Server time minus local time, in milliseconds. */
    clockOffset: 0,
    isFreshStart: true,
    savedBlockerPreset: 'preset' as 'preset' | 'custom',
    platform: 'win32',
    isMainWindow: false,
    isFullScreen: false,
    isResizing: false,
    isPresenceEnabled: false,
    navLabel: 'default',
    toasterPosition: 'bottom-right' as 'bottom-right' | 'top-right',
    miniStateExpanded: 'none',
    updateProgress: 0,
  }),
  getters: {
    isLoggedIn: (state): boolean =>
      state.user !== null && typeof state.user === 'object' && Object.keys(state.user).length > 0,
    userOrg: (state): Organization[] => {
      const orgs = (state.user as { organizations?: unknown }).organizations
      return Array.isArray(orgs) ? (orgs as Organization[]) : []
    },
  },
  actions: {
    setUserValue(user?: Record<string, unknown> | null) {
      this.user = user ?? {}
    },
    setAuthToken(token: string | null | undefined) {
      this.token = token ?? ''
    },
    setOrgValue(organization?: Organization | null) {
      this.organization = organization ?? {}
    },
    /**
     * The user sync after a sign-in: posts the user's organisations. On failure shows the
     * blocking alert and rejects with false; `isSyncing` then stays set until a reload.
     */
    async snyc(): Promise<true> {
      this.isSyncing = true
      const orgs = this.userOrg.map((org) => ({ id: org.id as number | string, name: org.name as string }))
      try {
        await postUserSync(orgs)
      } catch {
        window.alert(USER_SYNC_ALERT)
        throw false
      }
      this.isSyncing = false
      return true
    },
    /**
     * Takes the server's clock from a reply: t0 is the local time before the request, t1 when the
     * reply arrived (milliseconds). A missing or unreadable server time leaves the offset as is.
     */
    applyServerTime(serverTime: unknown, t0: number, t1: number) {
      const server = parseServerTime(serverTime)
      if (server === undefined) return
      this.clockOffset = server - t0 - (t1 - t0) / 2
    },
    /** Local time corrected to the server's clock, in milliseconds. */
    serverNow(localNow: number = Date.now()): number {
      return localNow + this.clockOffset
    },
  },
})
