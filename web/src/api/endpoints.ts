// The backend's and the OKR service's endpoints, one function each, as the pages call them.
// Replies are the backend's envelope ({ data, meta, ... }); the stores and pages read the fields
// they need.
import { appConfig } from '@/config'
import { apiRequest, type Query } from './request'

/** Backend reply envelope. */
export interface Envelope<D = any, M = any> {
  data: D
  meta?: M
  message?: string
  status?: string
  server_time?: string | number
  [field: string]: unknown
}

type Id = number | string

const seg = (value: Id): string => encodeURIComponent(String(value))

// ---- user ----
export const getUser = () => apiRequest<Envelope>('/api/v1/user')
export const getUserRanking = (orgId: Id) => apiRequest<Envelope>('/api/v1/user/ranking', { query: { org_id: orgId } })
export const postUserProfile = (fields: { timezone?: string; [field: string]: unknown }) =>
  apiRequest<Envelope>('/api/v1/user/profile', { method: 'POST', body: fields })
/** Multipart upload; `field` is "image" (settings) or "file" (account page). */
export function postUserAvatar(file: Blob, field: 'image' | 'file' = 'image') {
  const form = new FormData()
  form.append(field, file)
  return apiRequest<Envelope>('/api/v1/user/profile/avatar', { method: 'POST', body: form })
}
export const deleteUserAvatar = () => apiRequest<Envelope>('/api/v1/user/profile/avatar', { method: 'DELETE' })
export const getUserTitles = () => apiRequest<Envelope>('/api/v1/user/titles')
export const putUserTitle = (titleId: Id) => apiRequest<Envelope>('/api/v1/user/titles', { method: 'PUT', body: { title_id: titleId } })
export const deleteUserTitle = () => apiRequest<Envelope>('/api/v1/user/titles', { method: 'DELETE' })
export const postUserSync = (orgs: { id: Id; name: string }[]) =>
  apiRequest<Envelope>('/api/v1/user/sync', { method: 'POST', body: { orgs } })
export const getUserAchievements = () => apiRequest<Envelope>('/api/v1/user/achievements')

// ---- settings, models, notifications, referral, support ----
export const getWebBlocker = () => apiRequest<Envelope>('/api/v1/settings/web-blocker')
export const getModels = () => apiRequest<Envelope>('/api/v1/models')
export const getNotifications = () => apiRequest<Envelope>('/api/v1/notifications')
export const getAnnouncement = () => apiRequest<Envelope>('/api/v1/announcement')
export const getReferral = () => apiRequest<Envelope>('/api/v1/referral')
export const postReferralInvite = (emails: string[]) =>
  apiRequest<Envelope>('/api/v1/referral/invite', { method: 'POST', body: { emails } })
export const getSupportTickets = () => apiRequest<Envelope>('/api/v1/support')
export const getSupportTicket = (referenceId: string) => apiRequest<Envelope>(`/api/v1/support/${seg(referenceId)}`)
export function postSupportTicket(ticket: { type: string; subject: string; description: string; images?: Blob[] }) {
  const form = new FormData()
  form.append('type', ticket.type)
  form.append('subject', ticket.subject)
  form.append('description', ticket.description)
  ;(ticket.images ?? []).forEach((image, index) => form.append(`images[${index}]`, image))
  return apiRequest<Envelope>('/api/v1/support', { method: 'POST', body: form })
}
export const postSupportReply = (referenceId: string, message: string) =>
  apiRequest<Envelope>(`/api/v1/support/${seg(referenceId)}/reply`, { method: 'POST', body: { message } })

// ---- sessions and participants ----
export const getSessions = (query: Query) => apiRequest<Envelope>('/api/v1/sessions', { query })
export const getSession = (id: Id) => apiRequest<Envelope>(`/api/v1/sessions/${seg(id)}`)
export const postSession = (form: Record<string, unknown>) => apiRequest<Envelope>('/api/v1/sessions', { method: 'POST', body: form })
export const putSession = (id: Id, form: Record<string, unknown>) =>
  apiRequest<Envelope>(`/api/v1/sessions/${seg(id)}`, { method: 'PUT', body: form })
export const deleteSession = (id: Id, method: string) =>
  apiRequest<Envelope>(`/api/v1/sessions/${seg(id)}`, { method: 'DELETE', body: { method } })
export const getParticipants = (id: Id) => apiRequest<Envelope>(`/api/v1/sessions/${seg(id)}/participants`)
export const postParticipant = (id: Id, join: Record<string, unknown>) =>
  apiRequest<Envelope>(`/api/v1/sessions/${seg(id)}/participants`, { method: 'POST', body: join })
export const putSessionBook = (id: Id) => apiRequest<Envelope>(`/api/v1/sessions/${seg(id)}/book`, { method: 'PUT' })
export const getSessionTasks = (id: Id, scope: 'user' | 'session') =>
  apiRequest<Envelope>(`/api/v1/sessions/${seg(id)}/tasks`, { query: { scope } })
export const postSessionTasks = (id: Id, taskIds: Id[]) =>
  apiRequest<Envelope>(`/api/v1/sessions/${seg(id)}/tasks`, { method: 'POST', body: { id: taskIds } })

// ---- tasks ----
export const getTasks = () => apiRequest<Envelope>('/api/v1/tasks')
export const postTask = (task: Record<string, unknown>) => apiRequest<Envelope>('/api/v1/tasks', { method: 'POST', body: task })
export const putTask = (id: Id, fields: { is_completed?: boolean; context?: string }) =>
  apiRequest<Envelope>(`/api/v1/tasks/${seg(id)}`, { method: 'PUT', body: fields })
export const deleteTask = (id: Id) => apiRequest<Envelope>(`/api/v1/tasks/${seg(id)}`, { method: 'DELETE' })
export const postTasksBulk = (body: { tasks: { context: string; source: string; source_id: Id }[]; session_id?: Id }) =>
  apiRequest<Envelope>('/api/v1/tasks/bulk', { method: 'POST', body })

// ---- scores of one participation ----
const score = (participation: Id, what: string) => `/api/v1/scores/${seg(participation)}/${what}`
export const putTargetScore = (p: Id, value: number) => apiRequest<Envelope>(score(p, 'target'), { method: 'PUT', body: { score: value } })
export const putActualScore = (p: Id, value: number) => apiRequest<Envelope>(score(p, 'actual'), { method: 'PUT', body: { score: value } })
export const putPresenceScore = (p: Id, value: number) =>
  apiRequest<Envelope>(score(p, 'presence'), { method: 'PUT', body: { score: value } })
export const putPhase = (p: Id, phase: 'attack' | 'celebrate') => apiRequest<Envelope>(score(p, 'phase'), { method: 'PUT', body: { phase } })
export const putComplete = (p: Id) => apiRequest<Envelope>(score(p, 'complete'), { method: 'PUT' })
export const getScoreSummary = (p: Id) => apiRequest<Envelope>(score(p, 'summary'))
export const putPresenceData = (p: Id, data: unknown) => apiRequest<Envelope>(score(p, 'data'), { method: 'PUT', body: { data } })
export const getPresenceData = (p: Id) => apiRequest<Envelope>(score(p, 'data'))

// ---- ranking, history, reactions ----
export const getRanking = (query: { type: string; period: string; page: number; org_id?: Id; date?: string }) =>
  apiRequest<Envelope>('/api/v1/ranking', { query })
export const getAchievementEarned = () => apiRequest<Envelope>('/api/v1/ranking/achievement_earned')
export const getHistory = (page = 1, perPage = 5) => apiRequest<Envelope>('/api/v1/history', { query: { page, per_page: perPage } })
export const postReaction = (userId: Id, reaction: string) =>
  apiRequest<Envelope>(`/api/v1/reaction/${seg(userId)}`, { method: 'POST', body: { reaction } })

// ---- realtime channel authorisation ----
export const postBroadcastingAuth = (socketId: string, channelName: string) =>
  apiRequest<{ auth: string; channel_data?: string; shared_secret?: string }>('/broadcasting/auth', {
    method: 'POST',
    body: { socket_id: socketId, channel_name: channelName },
  })

// ---- the Pellory OKR service: the caller's headers replace the defaults ----
function pelloryHeaders(token: string, organizationUuid?: string): Record<string, string> {
  const headers: Record<string, string> = { Accept: 'application/json', Authorization: `Bearer ${token}` }
  if (organizationUuid !== undefined) headers.Organizationuuid = organizationUuid
  return headers
}
const pellory = () => `${appConfig.pelloryApi}/`

export const getPelloryUser = (token: string) => apiRequest<Envelope>('/api/user', { headers: pelloryHeaders(token) }, pellory())
export const getPelloryHuddles = (token: string, organizationUuid: string, userId: Id) =>
  apiRequest<Envelope>('/api/huddles', { headers: pelloryHeaders(token, organizationUuid), query: { user_id: userId } }, pellory())
export const getPelloryTaskPriorities = (
  token: string,
  organizationUuid: string,
  query: { huddle_id: Id; user_id: Id; priority_date?: string; or_earlier_priority_date?: string; by_week?: boolean },
) =>
  apiRequest<Envelope>(
    '/api/task_priorities',
    { headers: pelloryHeaders(token, organizationUuid), query: { ...query, eager_loads: ['task.assignee'] } },
    pellory(),
  )
