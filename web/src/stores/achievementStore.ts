// Achievement unlocks of one window: unlocks arrive from the user's achievements channel and are
// shown one after another by the unlock notice that the root component registers.
import { defineStore } from 'pinia'
import { markRaw } from 'vue'

export interface AchievementRecord {
  id?: number | string
  category?: string
  has_badge?: boolean
  badge_tier?: string | null
  unlocked_at?: string
  [field: string]: unknown
}

/** What the root registers to show unlocks. */
export interface UnlockNotice {
  show(achievement: AchievementRecord): void
}

export const useAchievementStore = defineStore('achievementStore', {
  state: () => ({
    queue: [] as AchievementRecord[],
    notice: null as UnlockNotice | null,
  }),
  actions: {
    registerNotice(notice: UnlockNotice | null) {
      this.notice = notice ? markRaw(notice) : null
      this.flush()
    },
    /** Queues an unlock and hands it to the notice when one is registered. */
    enqueue(achievement: AchievementRecord) {
      this.queue.push(achievement)
      this.flush()
    },
    flush() {
      if (!this.notice) return
      while (this.queue.length > 0) this.notice.show(this.queue.shift()!)
    },
  },
})
