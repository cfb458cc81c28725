// The invite reminder choice: stored in store.json for the start-up check and the native nudge,
// then handed to the native reminder.
import { invoke, SettingsStore } from '@/native'
import { STORE_FILE, type InviteReminderType, type StoreSchema } from '@/settings/keys'

/** The day counts the invite dialog offers. */
export const REMINDER_DAYS = [3, 6, 14, 30] as const
export const DEFAULT_REMINDER_DAYS = 3

export type ScheduleOutcome = { success: true; message: string } | { success: false; error: unknown }

/**
 * Writes `invite_reminder_type` (and `invite_reminder_days` when days are given) and saves at
 * once, so that the native reminder reads the choice from disk. Rejects when the store fails.
 */
export async function saveReminderSettings(type: InviteReminderType, days?: number): Promise<void> {
  const store = await SettingsStore.open<StoreSchema>(STORE_FILE, { autoSave: false })
  await store.set('invite_reminder_type', type)
  if (days !== undefined) await store.set('invite_reminder_days', days)
  await store.save()
}

/** Asks the native side to schedule the reminder; never rejects. */
export async function scheduleReminder(type: InviteReminderType, days?: number): Promise<ScheduleOutcome> {
  try {
    const message = await invoke('schedule_invite_reminder', { reminderType: type, days: days ?? null })
    return { success: true, message }
  } catch (error) {
    console.error('Failed to schedule reminder:', error)
    return { success: false, error }
  }
}
