import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises } from '@vue/test-utils'
import { nextTick } from 'vue'
import { mountWith, setUpPage, tearDownPage, type PageRig } from './support/pageRig'
import { toasts } from '@/composables/toast'
import { decideScope, type LoadedSchedule } from '@/dashboard/editScope'
import { editFormFrom, editSchedule, recurrenceText } from '@/sessions/editForm'
import { newSessionForm } from '@/sessions/formModel'
import type { SessionRecord } from '@/sessions/types'
import { usePresenceStore } from '@/stores/presenceStore'
import { useSessionStore } from '@/stores/sessionStore'
import { useUserStore } from '@/stores/userStore'
import DetailWrapper from '@/components/details/DetailWrapper.vue'
import ParticipationInfo from '@/components/details/ParticipationInfo.vue'

let http: PageRig['http']

beforeEach(async () => {
  ;({ http } = setUpPage())
})
afterEach(tearDownPage)

const $ = <T extends Element = HTMLElement>(selector: string) => document.body.querySelector<T>(selector)

const session = (fields: Partial<SessionRecord> = {}): SessionRecord => ({
  id: 9,
  name: 'Deep work',
  type: 'standard',
  status: 'waiting',
  schedule: '2026-12-20 09:00:00',
  time_start: '9:00 AM',
  time_end: '10:00 AM',
  duration: 60,
  is_public: 1,
  created_by: 'Ada',
  created_at: '2026-12-01 08:30:00',
  is_owner: true,
  booked: [],
  ...fields,
})

const RECURRENCE = { frequently: 'weekly', start: '2026-12-20', end: '2027-02-01', recurring_days: ['mon'], recurring_month_week_pos: 1, recurring_month_week_day: 1, recurring_month_option: 'exact', fallback_option: 0 }

describe('edit scope', () => {
  const loaded: LoadedSchedule = { is_recurring: 1, schedule: '2026-12-20 +08:00', time: '9:00 AM', recurrence: { end: '2027-02-01', frequently: 'weekly' } }
  const edited = { is_recurring: 1 as const, schedule: '2026-12-20 +08:00', time: '9:00 AM', recurring_ends: '2027-02-01', occurrence: 'weekly' }

  it.each([
    // case, change, mode, "Only this session" disabled, moved
    ['nothing changed', {}, 'one', false, false],
    ['a new date', { schedule: '2026-12-21 +08:00' }, 'one', false, true],
    ['a new time', { time: '10:00 AM' }, 'one', false, true],
    ['a new end date', { recurring_ends: '2027-03-01' }, 'series', true, false],
    ['a new repeat', { occurrence: 'daily' }, 'series', true, false],
    ['recurrence switched off', { is_recurring: 0 as const }, 'series', true, false],
    ['new date and new end', { schedule: '2026-12-21 +08:00', recurring_ends: '2027-03-01' }, 'series', true, true],
  ] as const)('%s', (_case, change, mode, disabled, moved) => {
    expect(decideScope(loaded, { ...edited, ...change })).toEqual({ mode, oneDisabled: disabled, moved })
  })

  it('a single session that is made recurring goes to the series', () => {
    const single: LoadedSchedule = { is_recurring: 0, schedule: '2026-12-20', time: '9:00 AM', recurrence: null }
    expect(decideScope(single, { ...edited, is_recurring: 1, schedule: '2026-12-20' }).mode).toBe('series')
    expect(decideScope(single, { ...edited, is_recurring: 0, schedule: '2026-12-20', recurring_ends: 'x' }).mode).toBe('one')
  })
})

describe('edit form from a session', () => {
  it.each([
    ['with a time zone', 'Asia/Singapore', '2026-12-20 +08:00'],
    ['in a zone behind UTC', 'America/New_York', '2026-12-20 -05:00'],
    ['without a time zone', undefined, '2026-12-20'],
    ['with an empty time zone', '', '2026-12-20'],
  ])('%s', (_case, zone, schedule) => {
    expect(editSchedule('2026-12-20 09:00:00', zone)).toBe(schedule)
  })

  it('copies the recurrence under the form names', () => {
    const form = editFormFrom(session({ is_recurring: 1, recurrence: RECURRENCE, is_public: false }), 'Asia/Singapore', newSessionForm())
    expect(form).toMatchObject({
      id: 9,
      name: 'Deep work',
      duration: 60,
      schedule: '2026-12-20 +08:00',
      time: '9:00 AM',
      is_public: 0,
      type: 'standard',
      is_recurring: 1,
      occurrence: 'weekly',
      recurring_start: '2026-12-20',
      recurring_ends: '2027-02-01',
      recurring_days: ['mon'],
    })
  })
})

describe('recurrence in the detail view', () => {
  const rule = (fields: Record<string, unknown>) => ({ ...RECURRENCE, ...fields })
  it.each([
    ['a single session', { is_recurring: false, recurrence: null }, 'Does not repeat'],
    ['a single session keeping an old rule', { is_recurring: 0, recurrence: rule({ frequently: 'weekly' }) }, 'Does not repeat'],
    ['daily', { is_recurring: true, recurrence: rule({ frequently: 'daily' }) }, 'Daily'],
    ['weekly, days in week order', { is_recurring: 1, recurrence: rule({ frequently: 'weekly', recurring_days: ['F', 'SU', 'TH', 'M'] }) }, 'Weekly, Sun, Mon, Thur, Fri'],
    ['weekly without days', { is_recurring: 1, recurrence: rule({ frequently: 'weekly', recurring_days: [] }) }, 'Weekly'],
    ['monthly on its start day', { is_recurring: 1, recurrence: rule({ frequently: 'monthly', start: '2026-12-22', recurring_month_option: 'exact' }) }, 'Monthly, 22nd of every month'],
    ['monthly on a weekday', { is_recurring: 1, recurrence: rule({ frequently: 'monthly', recurring_month_option: 'per_weekday', recurring_month_week_pos: 2, recurring_month_week_day: 2 }) }, 'Monthly, 2nd Tuesday every month'],
    ['repeating without a rule', { is_recurring: true, recurrence: null }, 'Daily'],
  ] as const)('%s', (_case, fields, text) => {
    expect(recurrenceText(fields as Partial<SessionRecord> as SessionRecord)).toBe(text)
  })

  it('the panel shows the session\'s own rule', () => {
    const panel = mountWith(DetailWrapper, { session: session({ is_recurring: 1, recurrence: rule({ frequently: 'weekly', recurring_days: ['W', 'M'] }) }) })
    expect(panel.find('[data-fact="recurrence"]').text()).toBe('Weekly, Mon, Wed')
  })
})

describe('session detail panel', () => {
  it.each([
    ['owner of a waiting session', { is_owner: true, status: 'waiting' }, ['delete', 'edit']],
    ['owner of an ongoing session', { is_owner: true, status: 'ongoing' }, ['delete']],
    ['guest, registered', { is_owner: false, registered: true }, ['register:Unregister']],
    ['guest, not registered', { is_owner: false, registered: false }, ['register:Register']],
    ['guest of an ended session', { is_owner: false, status: 'ended' }, []],
  ] as const)('%s', (_case, fields, buttons) => {
    const panel = mountWith(DetailWrapper, { session: session(fields) })
    const shown = panel.findAll('.buttons [data-action]').map((b) => {
      const action = b.attributes('data-action')!
      return action === 'register' ? `${action}:${b.text()}` : action
    })
    expect(shown).toEqual(buttons)
    expect(panel.text()).toContain('Created by : Ada')
    expect(panel.find('[data-fact="recurrence"]').text()).toBe('Does not repeat')
    expect(panel.find('[data-fact="duration"]').text()).toBe('60 minutes')
  })

  it('deleting a single session asks "Do you want to delete?" and calls the callback with the reply message', async () => {
    http.on('DELETE /api/v1/sessions/9', { body: { message: 'Session deleted' } })
    const deleted = vi.fn()
    const panel = mountWith(DetailWrapper, { session: session(), ctaOnDelete: deleted })
    await panel.find('[data-action="delete"]').trigger('click')
    expect($('[data-confirmation-body]')?.textContent).toBe('Do you want to delete?')
    window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter' }))
    await flushPromises()
    expect(http.sent.map((r) => [`${r.method} ${r.path}`, r.body])).toEqual([['DELETE /api/v1/sessions/9', { method: 'one' }]])
    expect(toasts.map((t) => [t.kind, t.message])).toEqual([['info', 'Session deleted']])
    expect(deleted).toHaveBeenCalledTimes(1)
    expect($('[data-confirmation-body]')).toBeNull()
  })

  it('deleting the series of a recurring session sends series; a failure toasts and keeps the panel', async () => {
    http.on('DELETE /api/v1/sessions/9', { body: { message: 'Series deleted' } }, { status: 422, body: { message: 'Already started' } })
    const deleted = vi.fn()
    const panel = mountWith(DetailWrapper, { session: session({ is_recurring: 1, recurrence: RECURRENCE }), ctaOnDelete: deleted })
    await panel.find('[data-action="delete"]').trigger('click')
    expect($('[data-delete-series]')?.textContent).toContain('Choose what you want to delete')
    $<HTMLInputElement>('[data-delete-mode="series"]')!.click()
    await nextTick()
    $<HTMLButtonElement>('[data-action="confirm"]')!.click()
    await flushPromises()
    await panel.find('[data-action="delete"]').trigger('click')
    // The scope went back to "one" after the success.
    expect($<HTMLInputElement>('[data-delete-mode="one"]')!.checked).toBe(true)
    $<HTMLButtonElement>('[data-action="confirm"]')!.click()
    await flushPromises()
    expect(http.sent.map((r) => r.body)).toEqual([{ method: 'series' }, { method: 'one' }])
    expect(toasts.map((t) => [t.kind, t.message])).toEqual([
      ['info', 'Series deleted'],
      ['info', 'Already started'],
    ])
    expect(deleted).toHaveBeenCalledTimes(1)
    expect($('[data-delete-series]')).toBeNull()
  })
})

describe('session edit panel', () => {
  async function openEdit(fields: Partial<SessionRecord>) {
    useUserStore().tnwUser = { timezone: 'Asia/Singapore' }
    http.on('GET /api/v1/sessions/9', { body: { data: session(fields), meta: {} } })
    const panel = mountWith(DetailWrapper, { session: session(fields) })
    await panel.find('[data-action="edit"]').trigger('click')
    await flushPromises()
    return panel
  }

  it('changing only the name of a recurring session keeps "one" and saves that session alone', async () => {
    http.on('PUT /api/v1/sessions/9', { body: {} })
    const panel = await openEdit({ is_recurring: 1, recurrence: RECURRENCE })
    const store = useSessionStore()
    expect(store.formModel.schedule).toBe('2026-12-20 +08:00')
    await panel.find('[data-edit-name]').setValue('Deeper work')
    expect(store.sessionSaveMode).toBe('one')
    expect((panel.find('[data-scope="one"]').element as HTMLInputElement).disabled).toBe(false)
    const before = store.filterTrigger
    await panel.find('[data-action="save"]').trigger('click')
    await flushPromises()
    const put = http.sent.find((r) => r.method === 'PUT')!
    expect(put.body).toMatchObject({ id: 9, name: 'Deeper work', mode: 'one', schedule: '2026-12-20 +08:00', is_recurring: 1 })
    expect(toasts.map((t) => [t.kind, t.message])).toEqual([['success', 'Changes has been saved.']])
    expect(store.filterTrigger).toBe(before + 1)
    expect(panel.find('[data-session-detail]').exists()).toBe(true)
  })

  it.each([
    ['the update answers the saved session', { data: session({ name: 'Deeper work', duration: 90 }) }, 1],
    ['the update answers no record: the session is read again', {}, 2],
  ])('after a save the details show the session as saved: %s', async (_case, answer, reads) => {
    http.on('PUT /api/v1/sessions/9', { body: answer })
    const panel = await openEdit({})
    http.on('GET /api/v1/sessions/9', { body: { data: session({ name: 'Deeper work', duration: 90 }), meta: {} } })
    await panel.find('[data-edit-name]').setValue('Deeper work')
    await panel.find('[data-action="save"]').trigger('click')
    await flushPromises()
    expect(panel.find('[data-session-detail] [data-name]').text()).toBe('Deeper work')
    expect(panel.find('[data-session-detail]').text()).toContain('90 minutes')
    expect(http.sent.filter((r) => r.method === 'GET' && r.path === '/api/v1/sessions/9')).toHaveLength(reads)
  })

  it('changing the end date forces "series"; setting it back frees "Only this session"', async () => {
    const panel = await openEdit({ is_recurring: 1, recurrence: RECURRENCE })
    const store = useSessionStore()
    store.formModel.recurring_ends = '2027-03-01'
    await nextTick()
    expect(store.sessionSaveMode).toBe('series')
    expect((panel.find('[data-scope="one"]').element as HTMLInputElement).disabled).toBe(true)
    store.formModel.recurring_ends = '2027-02-01'
    await nextTick()
    expect(store.sessionSaveMode).toBe('one')
    expect((panel.find('[data-scope="one"]').element as HTMLInputElement).disabled).toBe(false)
  })

  it('a moved date shows "Detached", which stays when the date is set back', async () => {
    const panel = await openEdit({ is_recurring: 1, recurrence: RECURRENCE })
    const store = useSessionStore()
    expect(panel.find('[data-detached]').exists()).toBe(false)
    store.formModel.schedule = '2026-12-21 +08:00'
    await nextTick()
    expect(panel.find('[data-detached]').text()).toBe('Detached')
    store.formModel.schedule = '2026-12-20 +08:00'
    await nextTick()
    expect(panel.find('[data-detached]').exists()).toBe(true)
    expect(store.sessionSaveMode).toBe('one')
  })

  it('a single session shows no scope; a failed save toasts and stays in the edit view', async () => {
    http.on('PUT /api/v1/sessions/9', { status: 422, body: { message: 'Invalid schedule' } })
    const panel = await openEdit({})
    expect(panel.find('[data-edit-scope]').exists()).toBe(false)
    await panel.find('[data-action="save"]').trigger('click')
    await flushPromises()
    expect(toasts.map((t) => [t.kind, t.message])).toEqual([['error', 'failed: Invalid schedule']])
    expect(panel.find('[data-session-edit]').exists()).toBe(true)
    await panel.find('[data-action="discard"]').trigger('click')
    expect(panel.find('[data-session-detail]').exists()).toBe(true)
  })
})

describe('participation summary', () => {
  it.each([
    ['all open, in their order', [{ context: 'A', is_completed: false }, { context: 'B', is_completed: 0 }], [['A', false], ['B', false]]],
    ['completed ones first', [{ context: 'A', is_completed: false }, { context: 'B', is_completed: true }, { context: 'C', is_completed: 1 }], [['B', true], ['C', true], ['A', false]]],
  ] as const)('%s', async (_case, tasks, shown) => {
    http.on('GET /api/v1/scores/5/data', { body: { data: { session: session({ is_public: 0 }), tasks, presence_score: 64.5, presence_data: [60, 70, null], joined_at: '9:00 AM' } } })
    const info = mountWith(ParticipationInfo, { participantId: 5 })
    await flushPromises()
    expect(info.findAll('[data-task]').map((t) => [t.text().replace('✓', '').trim(), t.classes().includes('done')])).toEqual(shown)
    expect(info.find('[data-presence-score]').text()).toBe('64.5%')
    expect(info.find('[data-ffs]').text()).toBe('--')
    expect(info.find('[data-visibility]').text()).toBe('Private Channel')
    expect(usePresenceStore().index).toBe(3)
  })

  it('keeps its spinner when the read fails', async () => {
    http.on('GET /api/v1/scores/5/data', { status: 500, body: {} })
    const info = mountWith(ParticipationInfo, { participantId: 5 })
    await flushPromises()
    expect(info.find('[data-info-loading]').exists()).toBe(true)
  })
})
