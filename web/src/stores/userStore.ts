// The backend's view of the signed-in user, for one window.
import { defineStore } from 'pinia'
import {
  deleteUserAvatar,
  deleteUserTitle,
  getUser,
  getUserRanking,
  getUserTitles,
  postUserAvatar,
  postUserProfile,
  putUserTitle,
  type Envelope,
} from '@/api/endpoints'
import { zoneClock } from '@/sessions/zone'
import { useAppStates } from './appStates'

export interface Title {
  id: number | string
  [field: string]: unknown
}

export interface BackendUser {
  user_id?: number
  avatar?: string | null
  timezone?: string
  [field: string]: unknown
}

export const USER_ERRORS = {
  whoami: 'failed to connect to server',
  ranking: 'failed to fetch user ranking',
  uploadAvatar: 'failed to upload avatar',
  deleteAvatar: 'failed to delete avatar',
  titles: 'failed to fetch titles',
  equip: 'failed to equip title',
  unequip: 'failed to unequip title',
} as const

function isObject(value: unknown): value is Record<string, unknown> {
  return value !== null && typeof value === 'object' && !Array.isArray(value)
}

export const useUserStore = defineStore('userStore', {
  state: () => ({
    /** Phase of the session page: 0 plan, 1 breathing exercise, 2 attack. */
    phase: 0,
    tnwUId: 0,
    tnwUser: {} as BackendUser,
    tnwUserMeta: {} as Record<string, unknown>,
    titles: [] as Title[],
    equippedTitle: null as Title | null,
  }),
  actions: {
    /** Now on the user's own clock, the one session times are written in (see `zoneClock`). */
    clockNow(now: number = Date.now()): number {
      return zoneClock(this.tnwUser?.timezone, now)
    },
    async whoami(): Promise<Envelope> {
      let reply: Envelope
      try {
        reply = await getUser()
      } catch {
        throw USER_ERRORS.whoami
      }
      const data = isObject(reply?.data) ? (reply.data as BackendUser) : {}
      this.tnwUId = typeof data.user_id === 'number' ? data.user_id : Number(data.user_id ?? 0) || 0
      this.tnwUser = data
      this.tnwUserMeta = isObject(reply?.meta) ? reply.meta : {}
      return reply
    },

    /** The user's ranking in the chosen organisation; nothing is sent without one. */
    async fetchRanking(): Promise<Envelope | null> {
      const orgId = useAppStates().organization?.id
      if (orgId === undefined || orgId === null || orgId === '') return null
      let reply: Envelope
      try {
        reply = await getUserRanking(orgId)
      } catch {
        throw USER_ERRORS.ranking
      }
      if (isObject(reply?.data)) this.tnwUser = { ...this.tnwUser, ...reply.data }
      return reply
    },

    /** Posts profile fields; the new time zone is copied on success. Failures reach the caller. */
    async updateProfileInfo(fields: { timezone?: string; [field: string]: unknown }): Promise<true> {
      await postUserProfile(fields)
      if (fields.timezone !== undefined) this.tnwUser = { ...this.tnwUser, timezone: fields.timezone }
      return true
    },

    async uploadAvatar(image: Blob): Promise<Envelope> {
      let reply: Envelope
      try {
        reply = await postUserAvatar(image, 'image')
      } catch {
        throw USER_ERRORS.uploadAvatar
      }
      const data = isObject(reply?.data) ? reply.data : {}
      const url = [reply?.url, data.url, data.avatar].find((value) => value !== undefined && value !== null && value !== '')
      this.tnwUser = { ...this.tnwUser, avatar: (url as string | undefined) ?? this.tnwUser.avatar }
      return reply
    },

    async deleteAvatar(): Promise<void> {
      try {
        await deleteUserAvatar()
      } catch {
        throw USER_ERRORS.deleteAvatar
      }
      this.tnwUser = { ...this.tnwUser, avatar: null }
    },

    async fetchTitles(): Promise<unknown> {
      let reply: Envelope
      try {
        reply = await getUserTitles()
      } catch {
        throw USER_ERRORS.titles
      }
      const data = isObject(reply?.data) ? reply.data : {}
      this.titles = Array.isArray(data.titles) ? (data.titles as Title[]) : []
      this.equippedTitle = isObject(data.equipped_title) ? (data.equipped_title as Title) : null
      return reply?.data
    },

    async equipTitle(titleId: number | string): Promise<void> {
      try {
        await putUserTitle(titleId)
      } catch {
        throw USER_ERRORS.equip
      }
      const title = this.titles.find((entry) => entry.id === titleId)
      if (title) this.equippedTitle = title
    },

    async unequipTitle(): Promise<void> {
      try {
        await deleteUserTitle()
      } catch {
        throw USER_ERRORS.unequip
      }
      this.equippedTitle = null
    },
  },
})
