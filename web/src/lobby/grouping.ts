// The list view's groups: ended sessions by start, then the live ones, then upcoming ones.
import { dayjs } from '@/sessions/dates'
import type { SessionRecord } from '@/sessions/types'

export const LIVE_GROUP = 'Live now'
export const GROUP_KEY_FORMAT = 'MMM DD, YYYY hh:mm A'

export interface SessionGroup {
  /** The heading: the start formatted as GROUP_KEY_FORMAT, or "Live now". */
  key: string
  live: boolean
  sessions: SessionRecord[]
}

function groupKey(session: SessionRecord): string {
  const start = dayjs(session.schedule)
  return start.isValid() ? start.format(GROUP_KEY_FORMAT) : String(session.schedule ?? '')
}

/**
 * Groups sessions in list order: one group per start time holding the ended sessions (in order
 * of first appearance), one "Live now" group with every ongoing session, then one group per
 * start time holding the upcoming ones.
 */
export function groupSessions(sessions: readonly SessionRecord[]): SessionGroup[] {
  const ended = new Map<string, SessionRecord[]>()
  const upcoming = new Map<string, SessionRecord[]>()
  const live: SessionRecord[] = []
  for (const session of sessions) {
    if (session.status === 'ongoing') {
      live.push(session)
      continue
    }
    const target = session.status === 'ended' ? ended : upcoming
    const key = groupKey(session)
    const group = target.get(key)
    if (group) group.push(session)
    else target.set(key, [session])
  }
  const groups: SessionGroup[] = []
  for (const [key, list] of ended) groups.push({ key, live: false, sessions: list })
  if (live.length > 0) groups.push({ key: LIVE_GROUP, live: true, sessions: live })
  for (const [key, list] of upcoming) groups.push({ key, live: false, sessions: list })
  return groups
}

/** Distance the list scrolls so that the live heading sits this far below the top. */
export const LIVE_HEADING_OFFSET = 100

/**
 * New scroll position of the list: `headingTop` is the live heading's distance from the top of
 * the list's scrolled content.
 */
export function liveScrollTop(headingTop: number): number {
  return Math.max(0, headingTop - LIVE_HEADING_OFFSET)
}
