// Session records as the backend sends them, and the forms the pages send back.

/** One registered user or participant, as shown in avatar stacks. */
export interface AvatarEntry {
  avatar?: string | null
  initial?: string | null
  [field: string]: unknown
}

export type SessionType = 'drop-in' | 'standard'
export type SessionStatus = 'waiting' | 'ongoing' | 'ended'

export interface SessionRecord {
  id: number | string
  name: string
  type: SessionType | string
  status: SessionStatus | string
  schedule: string
  time_start?: string
  time_end?: string
  duration?: number
  time_left?: number
  time_lapsed?: number
  is_public?: boolean | number
  created_by?: string
  creator_avatar?: string | null
  created_at?: string
  booked?: AvatarEntry[]
  participants?: AvatarEntry[]
  registered?: boolean
  is_owner?: boolean
  is_recurring?: boolean | number
  recurrence?: Record<string, unknown> | null
  is_user_completed?: boolean
  user_participant_id?: number | string
  external?: boolean
  utc?: { start_date?: string; end_date?: string } | null
  [field: string]: unknown
}

/** The `meta` of the session list: the signed-in user's running participation, if any. */
export interface ActiveSessionMeta {
  active_session_id?: number | string | null
  is_finished?: boolean
  duration?: number | null
  [field: string]: unknown
}

export interface WebsiteBlocker {
  mode: string
  category: string[]
  urls: string[]
}

export interface SnoozeApps {
  slack: boolean
  teams: boolean
}

/** The body of a join request. */
export interface JoinForm {
  duration: number
  website_blocker_enabled: boolean
  website_blocker: WebsiteBlocker
  snooze_enabled: boolean
  snooze_apps: SnoozeApps
}

/** Anything that carries the blocker fields (a join form or a session form). */
export interface BlockerFields {
  website_blocker_enabled: boolean
  website_blocker: WebsiteBlocker
}

export function newJoinForm(): JoinForm {
  return {
    duration: 30,
    website_blocker_enabled: true,
    website_blocker: { mode: 'preset', category: [], urls: [] },
    snooze_enabled: true,
    snooze_apps: { slack: true, teams: true },
  }
}

/** Same session id, whether the backend sent it as a number or as text. */
export function sameId(a: unknown, b: unknown): boolean {
  if (a === null || a === undefined || a === '' || b === null || b === undefined || b === '') return false
  return String(a) === String(b)
}

/** `is_public` arrives as a boolean or as 0/1. */
export function isPublic(session: Pick<SessionRecord, 'is_public'>): boolean {
  return session.is_public === true || session.is_public === 1
}
