// The signed-in user's private channels in this window: `user.{id}` (notifications) and
// `user.{id}.achievements` (unlocks). A window holds them for one user at a time and binds their
// handlers once: the protocol client keeps every handler bound, so a second binding would show
// every notification twice. Sign-out leaves them, so the next user never hears the previous one's.
import { realtimeClient, type RealtimeClient } from '@/api/realtime'
import { toast } from '@/composables/toast'
import { useAchievementStore, type UnlockAnnouncement } from '@/stores/achievementStore'
import { useNotificationStore, type NotificationRecord } from '@/stores/notificationStore'

const userChannel = (userId: string) => `user.${userId}`
const achievementChannel = (userId: string) => `user.${userId}.achievements`

/** The user whose channels each client holds (a new client, after a reload, holds none). */
const held = new WeakMap<RealtimeClient, string>()

function leave(client: RealtimeClient, userId: string): void {
  held.delete(client)
  client.leave(userChannel(userId))
  client.leave(achievementChannel(userId))
}

/** Subscribes to the user's channels; nothing happens when this window holds them already. */
export function subscribeUserChannels(userId: number | string): void {
  const client = realtimeClient()
  if (!client) return
  const id = String(userId)
  const holding = held.get(client)
  if (holding === id) return
  if (holding !== undefined) leave(client, holding)
  held.set(client, id)
  const notifications = useNotificationStore()
  const achievements = useAchievementStore()
  client
    .private(userChannel(id))
    .listen('notification', (payload: { notification?: NotificationRecord }) => {
      const record = payload?.notification
      if (!record) return
      notifications.insert(record)
      if (record.context) toast.info(String(record.context))
    })
    .listen('session.deleted', (payload: { notification?: NotificationRecord }) => {
      if (payload?.notification) notifications.insert(payload.notification)
    })
  client.private(achievementChannel(id)).listen('achievement.unlocked', (payload: UnlockAnnouncement) => {
    if (payload) achievements.queueUnlock(payload)
  })
}

/** Leaves the channels of the user this window holds them for (sign-out). */
export function leaveUserChannels(): void {
  const client = realtimeClient()
  const holding = client ? held.get(client) : undefined
  if (client && holding !== undefined) leave(client, holding)
}
