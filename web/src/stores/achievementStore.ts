// Achievements of the signed-in user, and the queue of unlock announcements that the window's
// notification shows one at a time.
import { defineStore } from 'pinia'
import { markRaw } from 'vue'
import { getUserAchievements } from '@/api/endpoints'
import {
  achievementsOfReply,
  emptyStats,
  normalizeAchievement,
  storedCategory,
  type Achievement,
  type AchievementStats,
} from '@/achievements/catalogue'

/** How long an unlock stays shown, and the pause before the next one. */
export const UNLOCK_SHOW_MS = 4_000
export const UNLOCK_GAP_MS = 300

/** Payload of `achievement.unlocked`. */
export interface UnlockAnnouncement {
  id?: string | number
  title?: string
  description?: string
  category?: string
  has_badge?: boolean
  badge_tier?: number | string | null
  badge_name?: string | null
  unlocked_at?: string | null
  [field: string]: unknown
}

/** The window's notification, registered by its root component. */
export interface UnlockNotify {
  show(entry: UnlockAnnouncement): void
  isShowing(): boolean
}

export const useAchievementStore = defineStore('achievementStore', {
  state: () => ({
    achievements: [] as Achievement[],
    stats: emptyStats() as AchievementStats,
    isLoading: false,
    hasLoaded: false,
    unlockQueue: [] as UnlockAnnouncement[],
    notify: null as UnlockNotify | null,
  }),
  actions: {
    async fetch() {
      this.isLoading = true
      try {
        const reply = await getUserAchievements()
        this.achievements = achievementsOfReply(reply).map(normalizeAchievement)
        const stats = (reply?.data as { stats?: Partial<AchievementStats> } | undefined)?.stats
        if (stats && typeof stats === 'object') this.stats = { ...emptyStats(), ...stats }
        return reply
      } finally {
        this.isLoading = false
        this.hasLoaded = true
      }
    },
    setUnlockNotifyRef(notify: UnlockNotify | null) {
      this.notify = notify ? markRaw(notify) : null
      this.processUnlockQueue()
    },
    queueUnlock(announcement: UnlockAnnouncement) {
      const entry = { ...announcement }
      if (entry.category === 'getting-started') entry.category = storedCategory(entry.category)
      this.unlockQueue.push(entry)
      this.processUnlockQueue()
    },
    processUnlockQueue() {
      const notify = this.notify
      if (this.unlockQueue.length === 0 || !notify || notify.isShowing()) return
      const entry = this.unlockQueue.shift()!
      const unlockedAt = entry.unlocked_at ? String(entry.unlocked_at) : new Date().toISOString()
      const known = this.achievements.find((a) => a.id === String(entry.id))
      if (known) {
        known.unlocked = true
        known.unlockedAt = unlockedAt
      }
      this.stats.unlocked_count += 1
      if (entry.has_badge) this.stats.badges_earned += 1
      notify.show(entry)
    },
  },
})
