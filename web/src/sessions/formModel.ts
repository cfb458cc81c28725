// The create/edit form of a session, kept in sessionStore. The session wizard fills it; the
// blocker and snooze choices live on across resets for the life of the window.
import { dayjs } from './dates'
import type { SnoozeApps, WebsiteBlocker } from './types'

export interface SessionForm {
  id: number | string | null
  name: string
  type: 'drop-in' | 'standard'
  duration: number
  schedule: string
  time: string
  is_public: boolean | number
  collaborator: string[]
  status: 'waiting' | 'ongoing'
  website_blocker_enabled: boolean
  website_blocker: WebsiteBlocker
  snooze_enabled: boolean
  snooze_apps: SnoozeApps
  is_recurring: 0 | 1
  recurring_start: string | null
  recurring_ends: string | null
  occurrence: 'daily' | 'weekly' | 'monthly'
  recurring_days: string[]
  recurring_month_option: 'exact' | 'per_weekday'
  recurring_month_week_pos: number
  recurring_month_week_day: number
  fallback_option: 0 | 1 | 2
}

/** Local time with the minutes rounded up to the next multiple of ten, as "7:10 PM". */
export function defaultStartTime(now: number = Date.now()): string {
  const time = dayjs(now).second(0).millisecond(0)
  const up = (10 - (time.minute() % 10)) % 10
  return time.add(up, 'minute').format('h:mm A')
}

export function newSessionForm(now: number = Date.now()): SessionForm {
  return {
    id: null,
    name: '',
    type: 'drop-in',
    duration: 60,
    schedule: '',
    time: defaultStartTime(now),
    is_public: true,
    collaborator: [],
    status: 'waiting',
    website_blocker_enabled: true,
    website_blocker: { mode: 'preset', category: [], urls: [] },
    snooze_enabled: true,
    snooze_apps: { slack: true, teams: true },
    is_recurring: 0,
    recurring_start: null,
    recurring_ends: null,
    occurrence: 'daily',
    recurring_days: [],
    recurring_month_option: 'exact',
    recurring_month_week_pos: 1,
    recurring_month_week_day: 1,
    fallback_option: 0,
  }
}

/** A fresh form that keeps the blocker and snooze choices of `previous`. */
export function clearedSessionForm(previous: SessionForm, now: number = Date.now()): SessionForm {
  return {
    ...newSessionForm(now),
    website_blocker_enabled: previous.website_blocker_enabled,
    website_blocker: previous.website_blocker,
    snooze_enabled: previous.snooze_enabled,
    snooze_apps: previous.snooze_apps,
  }
}
