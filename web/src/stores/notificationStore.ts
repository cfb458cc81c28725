import { defineStore } from 'pinia'
import { getAnnouncement, getNotifications } from '@/api/endpoints'
import { useAppStates } from './appStates'

export interface NotificationRecord {
  category?: string
  context?: string
  created_at?: string
  session_id?: number | string
  [field: string]: unknown
}

/** How many notifications the list keeps after an insert. */
export const NOTIFICATIONS_KEPT = 5

export const useNotificationStore = defineStore('notificationStore', {
  state: () => ({
    /** Newest first. */
    notifications: [] as NotificationRecord[],
  }),
  actions: {
    /** The user's notifications when signed in, else the announcements. Failures change nothing. */
    async fetch(): Promise<NotificationRecord[]> {
      const reply = useAppStates().isLoggedIn ? await getNotifications() : await getAnnouncement()
      const data = Array.isArray(reply?.data) ? (reply.data as NotificationRecord[]) : []
      this.notifications = data
      return data
    },
    /** Puts a record first and keeps the newest five. */
    insert(record: NotificationRecord) {
      this.notifications = [record, ...this.notifications].slice(0, NOTIFICATIONS_KEPT)
    },
  },
})
