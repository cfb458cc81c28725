// Sessions of one window: the list and its filters, the session being run, the create/edit form,
// the lobby's view state and the native countdown calls.
import { defineStore } from 'pinia'
import { ref, watch } from 'vue'
import { deleteSession, getSession, getSessions, postSession, putSession, type Envelope } from '@/api/endpoints'
import type { Query } from '@/api/request'
import { invoke } from '@/native'
import { dayjs, today } from '@/sessions/dates'
import { clearedSessionForm, newSessionForm, type SessionForm } from '@/sessions/formModel'
import { sameId, type ActiveSessionMeta, type SessionRecord } from '@/sessions/types'
import { useAppStates } from './appStates'
import { useUserStore } from './userStore'

export interface SessionFilters {
  channel: 'public' | 'private' | null
  type: 'drop-in' | 'standard' | null
  date: string | null
  completed: 0 | 1
  source: 'user' | 'organization'
  keyword: string
  day_start?: string
  day_ends?: string
}

export function initialFilters(): SessionFilters {
  return { channel: null, type: null, date: null, completed: 0, source: 'user', keyword: '', day_start: '', day_ends: '' }
}

export const SESSION_ENDS_MISSING = '[startTimer] session_ends is missing from user_participation'

/** The query of the session list: the organisation and every filter field, empty ones included. */
export function sessionListQuery(orgId: unknown, filters: SessionFilters): Query {
  const query: Query = { org_id: orgId === undefined ? null : (orgId as string | number | null) }
  for (const [key, value] of Object.entries(filters)) query[key] = value as Query[string]
  return query
}

/**
 * Whole seconds from `serverNow` to the end of the participation, never below 0; undefined when
 * the end cannot be read.
 */
export function secondsUntil(sessionEnds: unknown, serverNow: number): number | undefined {
  if (typeof sessionEnds !== 'string' && typeof sessionEnds !== 'number') return undefined
  const end = dayjs(sessionEnds)
  if (!end.isValid()) return undefined
  return Math.max(0, Math.floor((end.valueOf() - serverNow) / 1000))
}

export type SessionView = 'row' | 'calendar'

export const useSessionStore = defineStore('sessionStore', () => {
  const sessions = ref<SessionRecord[]>([])
  const active_session = ref<ActiveSessionMeta>({})
  const session = ref<Partial<SessionRecord>>({})
  const session_meta = ref<Record<string, any>>({})
  const filters = ref<SessionFilters>(initialFilters())
  const filterTrigger = ref(0)
  const defaultDisplay = ref<SessionView>('row')
  /** 0: the page's own content; 1 and 2: the session wizard's steps. */
  const state = ref<0 | 1 | 2>(0)
  const formModel = ref<SessionForm>(newSessionForm())
  const sessionSaveMode = ref<'one' | 'series'>('one')
  const active_session_timer = ref<unknown>(null)
  const active_session_duration = ref(0)

  async function fetch(): Promise<Envelope> {
    sessions.value = []
    const appStates = useAppStates()
    const reply = await getSessions(sessionListQuery(appStates.organization?.id, filters.value))
    const list = Array.isArray(reply?.data) ? (reply.data as SessionRecord[]) : []
    const meta = (reply?.meta && typeof reply.meta === 'object' ? reply.meta : {}) as ActiveSessionMeta
    if (meta.active_session_id !== undefined && meta.active_session_id !== null && meta.active_session_id !== '') {
      const running = list.find((entry) => sameId(entry.id, meta.active_session_id))
      if (running) running.registered = true
    }
    sessions.value = list
    active_session.value = meta
    return reply
  }

  async function get(id: number | string): Promise<Envelope> {
    const t0 = Date.now()
    const reply = await getSession(id)
    const t1 = Date.now()
    session.value = (reply?.data ?? {}) as SessionRecord
    session_meta.value = (reply?.meta ?? {}) as Record<string, unknown>
    useAppStates().applyServerTime(reply?.server_time, t0, t1)
    return reply
  }

  async function save(body: Record<string, unknown>): Promise<Envelope> {
    const reply = await postSession({ ...body, org_id: useAppStates().organization?.id ?? null })
    clearForm()
    return reply
  }

  function update(id: number | string, body: Record<string, unknown>): Promise<Envelope> {
    return putSession(id, body)
  }

  function destroy(id: number | string, method: 'one' | 'series'): Promise<Envelope> {
    return deleteSession(id, method)
  }

  function setFilters(part: Partial<SessionFilters>) {
    filters.value = { ...filters.value, ...part }
  }

  function resetFilters() {
    filters.value = { channel: null, type: null, date: today(useUserStore().clockNow()), completed: 0, source: 'user', keyword: '' }
  }

  function applyFilter() {
    filterTrigger.value++
  }

  function clearForm() {
    formModel.value = clearedSessionForm(formModel.value, useUserStore().clockNow())
  }

  /** Starts the native countdown for the rest of the user's participation in `session_meta`. */
  async function startTimer(): Promise<void> {
    const end = session_meta.value?.user_participation?.session_ends
    if (end === undefined || end === null || end === '') {
      console.log(SESSION_ENDS_MISSING)
      return
    }
    const initialSeconds = secondsUntil(end, useAppStates().serverNow())
    if (initialSeconds === undefined) {
      console.log(`[startTimer] session_ends is not a date: ${String(end)}`)
      return
    }
    console.warn('[startTimer] endDate:', end, '| clockOffset:', useAppStates().clockOffset, 'ms | initialSeconds:', initialSeconds)
    try {
      await invoke('start_timer', { initialSeconds })
      console.log('[startTimer] invoke success')
    } catch (error) {
      console.error('[startTimer] invoke failed:', error)
    }
  }

  async function stopTimer(): Promise<void> {
    await invoke('stop_timer')
  }

  // An emptied search box shows the unfiltered list again.
  watch(
    () => filters.value.keyword,
    (keyword, previous) => {
      if (keyword === '' && previous !== '') applyFilter()
    },
  )

  return {
    sessions,
    active_session,
    session,
    session_meta,
    filters,
    filterTrigger,
    defaultDisplay,
    state,
    formModel,
    sessionSaveMode,
    active_session_timer,
    active_session_duration,
    fetch,
    get,
    save,
    update,
    destroy,
    setFilters,
    resetFilters,
    applyFilter,
    clearForm,
    startTimer,
    stopTimer,
  }
})
