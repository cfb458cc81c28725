import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, type VueWrapper } from '@vue/test-utils'
import type { Router } from 'vue-router'
import { nextTick } from 'vue'
import type { FakeNative } from './support/fakeNative'
import { installFakeRealtime } from './support/fakeRealtime'
import { eventually } from './support/eventually'
import { mountWith as mountOnPage, setUpPage, tearDownPage, unmountPage, type PageRig } from './support/pageRig'
import { toasts } from '@/composables/toast'
import { fillBlockerUrls, PRESET_BLOCK_CATEGORIES } from '@/sessions/blocker'
import { newJoinForm, type SessionRecord } from '@/sessions/types'
import { useAppStates } from '@/stores/appStates'
import { SESSION_ENDS_MISSING, useSessionStore } from '@/stores/sessionStore'
import { useSessionParticipant } from '@/stores/sessionParticipant'
import { useUserStore } from '@/stores/userStore'
import { dayjs } from '@/sessions/dates'
import { wallIn, zoneApart } from './support/zones'
import { BOOKED_TOAST, JOIN_ENDED_TOAST, LOBBY_EMPTY } from '@/lobby/texts'
import JoinSession from '@/components/lobby/JoinSession.vue'
import SessionCalendar from '@/components/lobby/SessionCalendar.vue'
import SessionFilter from '@/components/lobby/SessionFilter.vue'
import TagInput from '@/components/ui/TagInput.vue'
import { INVALID_URL, tagVerdict } from '@/lobby/urlTag'
import LobbyPage from '@/pages/LobbyPage.vue'

let native: FakeNative
let http: PageRig['http']
let router: Router
let wrapper: VueWrapper | undefined

const local = (y: number, mo: number, d: number, h = 0, mi = 0) =>
  `${y}-${String(mo).padStart(2, '0')}-${String(d).padStart(2, '0')} ${String(h).padStart(2, '0')}:${String(mi).padStart(2, '0')}:00`

const record = (fields: Partial<SessionRecord>): SessionRecord => ({
  id: 5,
  name: 'Deep work',
  type: 'drop-in',
  status: 'ongoing',
  schedule: local(2026, 12, 16, 9),
  time_start: '9:00 AM',
  time_end: '10:00 AM',
  duration: 60,
  is_public: true,
  created_by: 'Ada',
  booked: [],
  participants: [],
  utc: { start_date: '2026-12-16T09:00:00Z', end_date: '2026-12-16T10:00:00Z' },
  ...fields,
})

beforeEach(async () => {
  ;({ native, http, router } = setUpPage())
  native.handle('plugin:opener|open_url', () => null)
  native.handle('start_timer', () => null)
  native.handle('stop_timer', () => null)
  await router.push('/lobby')
})
afterEach(async () => {
  wrapper = undefined
  await tearDownPage()
})

function mountWith<T>(component: T, props: Record<string, unknown> = {}) {
  return (wrapper = mountOnPage(component, props))
}

describe('fillBlockerUrls', () => {
  const websites = [
    { category: 'social-media', name: 'Facebook', url: 'facebook.com' },
    { category: 'finance', name: 'Bank', url: 'bank.example' },
    { category: 'gaming', name: 'Steam', url: 'steampowered.com' },
    { category: 'crypto', name: 'Coins', url: 'coins.example' },
    { category: 'e-commerce', name: 'Shop', url: 'shop.example' },
    { category: 'social-media', name: 'X', url: 'x.com' },
  ]

  it.each([
    ['blocking switched off leaves the blocker as it was', false, { blocker_presets: 'custom', blocklist: { urls: ['a.com'] } }, { mode: 'preset', category: [], urls: [] }],
    [
      'preset mode lists the stored sites of the six fixed categories, in list order',
      true,
      { blocker_presets: 'preset', blocker_presets_selected: ['news'], websites },
      { mode: 'preset', category: [...PRESET_BLOCK_CATEGORIES], urls: ['facebook.com', 'steampowered.com', 'coins.example', 'shop.example', 'x.com'] },
    ],
    ['no stored mode counts as preset', true, { websites }, { mode: 'preset', category: [...PRESET_BLOCK_CATEGORIES], urls: ['facebook.com', 'steampowered.com', 'coins.example', 'shop.example', 'x.com'] }],
    ['preset mode without stored sites blocks nothing', true, { blocker_presets: 'preset' }, { mode: 'preset', category: [...PRESET_BLOCK_CATEGORIES], urls: [] }],
    ['custom mode with an empty list', true, { blocker_presets: 'custom', blocklist: { urls: [] }, websites }, { mode: 'custom', category: ['custom'], urls: [] }],
    ['custom mode takes the user list', true, { blocker_presets: 'custom', blocklist: { urls: ['reddit.com', 'https://news.example'] } }, { mode: 'custom', category: ['custom'], urls: ['reddit.com', 'https://news.example'] }],
    ['custom mode without a stored list', true, { blocker_presets: 'custom' }, { mode: 'custom', category: ['custom'], urls: [] }],
  ] as const)('%s', async (_case, enabled, stored, expected) => {
    for (const [key, value] of Object.entries(stored)) native.store().set(key, JSON.parse(JSON.stringify(value)))
    const form = { ...newJoinForm(), website_blocker_enabled: enabled }
    await fillBlockerUrls(form)
    expect(form.website_blocker).toEqual(expected)
  })
})

describe('sessionStore', () => {
  it('fetch sends the organisation and every filter, empty ones as bare keys, and marks the running session', async () => {
    useAppStates().setOrgValue({ id: 7 })
    http.on('GET /api/v1/sessions', {
      body: { data: [record({ id: 1 }), record({ id: 2 })], meta: { active_session_id: 2, is_finished: false, duration: 90 } },
    })
    const store = useSessionStore()
    store.setFilters({ keyword: 'deep', date: '2026-12-16' })
    await store.fetch()
    expect(http.sent[0]!.query).toBe('?org_id=7&channel&type&date=2026-12-16&completed=0&source=user&keyword=deep&day_start&day_ends')
    expect(store.sessions.map((s) => [s.id, s.registered ?? false])).toEqual([
      [1, false],
      [2, true],
    ])
    expect(store.active_session).toEqual({ active_session_id: 2, is_finished: false, duration: 90 })

    http.on('GET /api/v1/sessions', { status: 422, body: { message: 'bad' } })
    await expect(store.fetch()).rejects.toEqual({ message: 'bad' })
    expect(store.sessions).toEqual([])
  })

  it('resetFilters keeps today and drops the day range; an emptied keyword fetches again by itself', async () => {
    vi.useFakeTimers({ toFake: ['Date'], now: new Date(2026, 11, 16, 9, 10) })
    const store = useSessionStore()
    store.setFilters({ channel: 'private', type: 'standard', completed: 1, source: 'organization', keyword: 'x', day_start: '2026-12-16', day_ends: '2026-12-19' })
    await nextTick()
    const before = store.filterTrigger
    store.resetFilters()
    expect(store.filters).toEqual({ channel: null, type: null, date: '2026-12-16', completed: 0, source: 'user', keyword: '' })
    await nextTick()
    expect(store.filterTrigger).toBe(before + 1)
    store.filters.keyword = 'abc'
    await nextTick()
    expect(store.filterTrigger).toBe(before + 1)
    store.filters.keyword = ''
    await nextTick()
    expect(store.filterTrigger).toBe(before + 2)
  })

  describe('clock offset from get', () => {
    const t0 = Date.UTC(2026, 11, 16, 9, 0, 0)
    it.each([
      ['ISO text', '2026-12-16T09:02:00.000Z', 120_000 - 300],
      ['milliseconds', t0 - 4_000, -4_000 - 300],
      ['missing', undefined, 1_234],
      ['unreadable', 'yesterday-ish', 1_234],
    ])('server_time given as %s', async (_kind, serverTime, offset) => {
      const app = useAppStates()
      app.clockOffset = 1_234
      const body: Record<string, unknown> = { data: record({}), meta: { user_participation: { id: 3 } } }
      if (serverTime !== undefined) body.server_time = serverTime
      http.on('GET /api/v1/sessions/5', { body })
      // The request takes 600 ms on the local clock.
      vi.useFakeTimers({ toFake: ['Date'], now: t0 })
      const send = globalThis.fetch
      vi.stubGlobal('fetch', (...args: Parameters<typeof fetch>) => {
        vi.setSystemTime(t0 + 600)
        return send(...args)
      })
      const store = useSessionStore()
      await store.get(5)
      expect(app.clockOffset).toBe(offset)
      expect(store.session.id).toBe(5)
      expect(store.session_meta).toEqual({ user_participation: { id: 3 } })
    })
  })

  describe('startTimer', () => {
    const now = Date.UTC(2026, 11, 16, 9, 0, 0)

    it.each([
      ['no meta', {}],
      ['no participation', { user_participation: null }],
      ['no end', { user_participation: { id: 3 } }],
      ['an empty end', { user_participation: { session_ends: '' } }],
    ])('does nothing with %s', async (_case, meta) => {
      const store = useSessionStore()
      store.session_meta = meta
      await store.startTimer()
      expect(native.callsOf('start_timer')).toEqual([])
      expect(console.log).toHaveBeenCalledWith(SESSION_ENDS_MISSING)
    })

    it.each([
      ['on a true clock', '2026-12-16T09:30:00Z', 0, 1_800],
      ['a server ahead by 90.5 s', '2026-12-16T09:30:00Z', 90_500, 1_709],
      ['a server behind', '2026-12-16T09:30:00.900Z', -1_000, 1_801],
      ['an end already past', '2026-12-16T08:59:00Z', 0, 0],
    ])('counts down the rest of the participation %s', async (_case, ends, offset, seconds) => {
      vi.spyOn(Date, 'now').mockReturnValue(now)
      useAppStates().clockOffset = offset
      const store = useSessionStore()
      store.session_meta = { user_participation: { session_ends: ends } }
      await store.startTimer()
      expect(native.callsOf('start_timer').map((c) => c.args)).toEqual([{ initialSeconds: seconds }])
    })

    it('logs a refused start without throwing', async () => {
      native.handle('start_timer', () => {
        throw new Error('timer busy')
      })
      const store = useSessionStore()
      store.session_meta = { user_participation: { session_ends: new Date(Date.now() + 60_000).toISOString() } }
      await expect(store.startTimer()).resolves.toBeUndefined()
      expect(console.error).toHaveBeenCalled()
    })
  })
})

describe('booking', () => {
  it('books, then hands the calendar link to the URL opener', async () => {
    http.on('PUT /api/v1/sessions/5/book', { body: { message: 'ok' } })
    await expect(useSessionParticipant().book(record({ name: 'Team sprint', status: 'waiting' }))).resolves.toBe(true)
    const opened = native.callsOf('plugin:opener|open_url').map((c) => c.args.url as string)
    expect(opened).toHaveLength(1)
    expect(opened[0]).toMatch(/\/calendar\/0\/deeplink\/compose\?subject=Team%20sprint&body=Focus%20time%20without%20distractions&startdt=2026-12-16T09:00:00Z&enddt=2026-12-16T10:00:00Z$/)
  })

  it('rejects when the booking fails and opens nothing', async () => {
    http.on('PUT /api/v1/sessions/5/book', { status: 409, body: { message: 'full' } })
    await expect(useSessionParticipant().book(record({ status: 'waiting' }))).rejects.toEqual({ message: 'full' })
    expect(native.callsOf('plugin:opener|open_url')).toEqual([])
  })
})

describe('join dialog', () => {
  type Dialog = InstanceType<typeof JoinSession>
  const dialogOf = () => wrapper!.vm as unknown as Dialog

  it.each([
    ['a drop-in session that is not the active one', record({ id: 5, type: 'drop-in', duration: 45 }), { active_session_id: 9, duration: 90 }, 30, false],
    ['the active drop-in session', record({ id: 9, type: 'drop-in', duration: 45 }), { active_session_id: 9, duration: 90 }, 90, true],
    ['a standard session', record({ id: 5, type: 'standard', duration: 50 }), {}, 50, true],
    ['the active standard session', record({ id: 5, type: 'standard', duration: 50 }), { active_session_id: '5', duration: 120 }, 120, true],
  ])('opened for %s', async (_case, session, active, duration, locked) => {
    useSessionStore().active_session = active
    mountWith(JoinSession)
    dialogOf().form.duration = 170
    dialogOf().show(session)
    await nextTick()
    expect(dialogOf().form.duration).toBe(duration)
    expect(dialogOf().locked).toBe(locked)
    const choice = document.body.querySelector<HTMLSelectElement>('[data-duration]')
    if (session.type === 'drop-in') expect(choice!.disabled).toBe(locked)
    else expect(choice).toBeNull()
  })

  it('refuses a session that has ended meanwhile and stays open', async () => {
    http.on('GET /api/v1/sessions/5', { body: { data: record({ status: 'ended' }), meta: {} } })
    mountWith(JoinSession)
    dialogOf().show(record({}))
    await nextTick()
    document.body.querySelector<HTMLButtonElement>('[data-action="get-started"]')!.click()
    await eventually(() => expect(toasts.map((t) => [t.kind, t.message])).toEqual([['error', JOIN_ENDED_TOAST]]))
    expect(http.sent.filter((r) => r.method === 'POST')).toEqual([])
    expect(dialogOf().open).toBe(true)
    expect(router.currentRoute.value.path).toBe('/lobby')
  })

  it('joins a running session with the filled blocker and opens the session page', async () => {
    native.store().set('blocker_presets', 'custom')
    native.store().set('blocklist', { urls: ['reddit.com'] })
    http.on('GET /api/v1/sessions/5', { body: { data: record({ status: 'ongoing' }), meta: {}, server_time: Date.now() } })
    http.on('POST /api/v1/sessions/5/participants', { body: { data: {} } })
    mountWith(JoinSession)
    dialogOf().show(record({}))
    await nextTick()
    document.body.querySelector<HTMLButtonElement>('[data-switch="snooze"]')!.click()
    document.body.querySelector<HTMLButtonElement>('[data-action="get-started"]')!.click()
    await eventually(() => expect(router.currentRoute.value.path).toBe('/session/5'))
    const posted = http.sent.find((r) => r.method === 'POST')!
    expect(posted.body).toEqual({
      duration: 30,
      website_blocker_enabled: true,
      website_blocker: { mode: 'custom', category: ['custom'], urls: ['reddit.com'] },
      snooze_enabled: false,
      snooze_apps: { slack: true, teams: true },
    })
    // The dialog's own form is not filled in: the next join reads the stored choice again.
    expect(dialogOf().form.website_blocker).toEqual({ mode: 'preset', category: [], urls: [] })
    expect(dialogOf().open).toBe(false)
  })

  it('a failed join shows nothing and leaves the dialog open and idle', async () => {
    http.on('GET /api/v1/sessions/5', { body: { data: record({ status: 'ongoing' }), meta: {} } })
    http.on('POST /api/v1/sessions/5/participants', { status: 500, body: { message: 'no' } })
    mountWith(JoinSession)
    dialogOf().show(record({}))
    await nextTick()
    const button = () => document.body.querySelector<HTMLButtonElement>('[data-action="get-started"]')!
    button().click()
    await eventually(() => expect(http.sent.some((r) => r.method === 'POST')).toBe(true))
    await eventually(() => expect(button().disabled).toBe(false))
    expect(toasts).toEqual([])
    expect(dialogOf().open).toBe(true)
  })

  it('books a waiting session: list refreshed, toast, closed', async () => {
    http.on('PUT /api/v1/sessions/5/book', { body: {} })
    mountWith(JoinSession)
    const store = useSessionStore()
    const trigger = store.filterTrigger
    dialogOf().show(record({ status: 'waiting', booked: [{ initial: 'A' }, { initial: 'B' }] }))
    await nextTick()
    expect(document.body.textContent).toContain('Registered (2)')
    document.body.querySelector<HTMLButtonElement>('[data-action="book-session"]')!.click()
    await eventually(() => expect(dialogOf().open).toBe(false))
    expect(store.filterTrigger).toBe(trigger + 1)
    expect(toasts.map((t) => t.message)).toEqual([BOOKED_TOAST])
  })
})

describe('calendar', () => {
  const listQueries = () =>
    http.sent
      .filter((r) => r.path === '/api/v1/sessions')
      .map((r) => {
        const query = new URLSearchParams(r.query)
        return [query.get('day_start'), query.get('day_ends')]
      })

  it('fetches the shown days, moves by the shown count and scrolls to the previous hour', async () => {
    vi.useFakeTimers({ toFake: ['Date'], now: new Date(2026, 11, 16, 9, 10) })
    http.on('GET /api/v1/sessions', {
      body: {
        data: [
          record({ id: 1, name: 'One', schedule: local(2026, 12, 17, 14) }),
          record({ id: 2, name: 'Two', schedule: local(2026, 12, 17, 14, 15) }),
          record({ id: 3, name: 'Three', schedule: local(2026, 12, 17, 14, 45) }),
        ],
        meta: {},
      },
    })
    mountWith(SessionCalendar)
    await eventually(() => expect(listQueries()).toEqual([['2026-12-16', '2026-12-19']]))
    await flushPromises()
    expect(wrapper!.find('[data-range]').text()).toBe('December 16 - December 18')
    expect(wrapper!.find('[data-grid]').element.scrollTop).toBe(560)
    const cell = wrapper!.find('[data-cell="1-14"]')
    expect(cell.findAll('[data-entry]').map((e) => e.find('.entry-name').text())).toEqual(['One'])
    expect(cell.find('[data-more]').text()).toBe('+2 more')

    await wrapper!.find('[data-action="next"]').trigger('click')
    await eventually(() => expect(listQueries().at(-1)).toEqual(['2026-12-19', '2026-12-22']))
    await wrapper!.find('[data-days]').setValue('5')
    await eventually(() => expect(listQueries().at(-1)).toEqual(['2026-12-19', '2026-12-24']))
    await wrapper!.find('[data-action="today"]').trigger('click')
    await eventually(() => expect(listQueries().at(-1)).toEqual(['2026-12-16', '2026-12-21']))
  })

  it("with the profile's zone apart from the machine's, its days are the user's and each session sits at its own hour", async () => {
    const now = Date.UTC(2026, 11, 18, 16, 5)
    const zone = zoneApart(now)
    vi.useFakeTimers({ toFake: ['Date'], now })
    useUserStore().tnwUser = { timezone: zone }
    const day = dayjs(wallIn(zone, now).slice(0, 10))
    // Session times come as the user's wall clock.
    http.on('GET /api/v1/sessions', { body: { data: [record({ id: 1, name: 'Early', schedule: `${day.format('YYYY-MM-DD')} 02:00:00` })], meta: {} } })
    mountWith(SessionCalendar)
    await eventually(() => expect(listQueries()).toEqual([[day.format('YYYY-MM-DD'), day.add(3, 'day').format('YYYY-MM-DD')]]))
    await eventually(() => expect(wrapper!.find('[data-cell="0-2"] [data-entry="1"]').exists()).toBe(true))
    expect(wrapper!.find('[data-range]').text()).toBe(`${day.format('MMMM D')} - ${day.add(2, 'day').format('MMMM D')}`)
    unmountPage()
    // The list's "from today" is the user's today too.
    mountWith(SessionFilter)
    expect(useSessionStore().filters.date).toBe(day.format('YYYY-MM-DD'))
  })

  it('opens the overlay for a cell and closes it when the wizard takes over', async () => {
    vi.useFakeTimers({ toFake: ['Date'], now: new Date(2026, 11, 16, 0, 30) })
    http.on('GET /api/v1/sessions', { body: { data: [record({ id: 1, name: 'Early', schedule: local(2026, 12, 16, 0, 5), duration: 45 })], meta: {} } })
    mountWith(SessionCalendar)
    await eventually(() => expect(wrapper!.find('[data-entry="1"]').exists()).toBe(true))
    expect(wrapper!.find('[data-grid]').element.scrollTop).toBe(0)

    await wrapper!.find('[data-cell="0-0"]').trigger('click')
    expect(wrapper!.find('[data-overlay-title]').text()).toBe('Wednesday, Dec 16 • 12:00 AM')
    expect(wrapper!.find('[data-overlay-entry="1"]').text()).toContain('45m')
    await wrapper!.find('[data-cell="1-3"]').trigger('click')
    expect(wrapper!.find('[data-overlay-empty]').text()).toBe('No sessions in this slot.')

    useSessionStore().state = 1
    await nextTick()
    expect(wrapper!.find('[data-calendar-overlay]').exists()).toBe(false)
    const fetches = listQueries().length
    useSessionStore().state = 0
    await eventually(() => expect(listQueries().length).toBe(fetches + 1))
  })
})

describe('blocklist tag input', () => {
  it('keeps every entry as typed: a page or path is added and said to block its whole site; a non-address is refused', async () => {
    let tags: string[] = []
    const input = mountWith(TagInput, { modelValue: tags, verdict: tagVerdict, invalidText: INVALID_URL, visible: 5, 'onUpdate:modelValue': (next: string[]) => input.setProps({ modelValue: (tags = next) }) })
    const enter = async (text: string) => {
      await input.find('[data-tag-input]').setValue(text)
      await input.find('[data-tag-input]').trigger('keydown', { key: 'Enter' })
    }
    await enter('Example.com/News')
    await enter('facebook.com')
    await enter('not a site')
    expect(tags).toEqual(['Example.com/News', 'facebook.com'])
    expect(input.findAll('[data-tag]').map((tag) => tag.text().replace('×', ''))).toEqual(['Example.com/News', 'facebook.com'])
    expect(toasts.map((t) => [t.kind, t.message])).toEqual([
      ['info', 'Blocking works on whole sites: "Example.com/News" blocks all of Example.com.'],
      ['error', INVALID_URL],
    ])
  })
})

describe('lobby page', () => {
  it('lists today, flips a card on session.started and leaves the channel when closed', async () => {
    vi.useFakeTimers({ toFake: ['Date'], now: new Date(2026, 11, 16, 10, 30) })
    const realtime = installFakeRealtime()
    useAppStates().setOrgValue({ id: 7 })
    http.on('GET /api/v1/sessions', {
      body: {
        data: [
          record({ id: 1, name: 'Morning', status: 'ended', schedule: local(2026, 12, 16, 9) }),
          record({ id: 2, name: 'Live', status: 'ongoing', schedule: local(2026, 12, 16, 10) }),
          record({ id: 3, name: 'Later', status: 'waiting', schedule: local(2026, 12, 16, 11) }),
        ],
        meta: {},
      },
    })
    mountWith(LobbyPage)
    await eventually(() => expect(wrapper!.findAll('[data-session-card]')).toHaveLength(3))
    expect(useAppStates().navLabel).toBe('lobby')
    const query = new URLSearchParams(http.sent[0]!.query)
    expect([query.get('org_id'), query.get('date'), query.get('source')]).toEqual(['7', '2026-12-16', 'user'])
    expect(wrapper!.findAll('[data-group]').map((g) => g.attributes('data-group'))).toEqual(['Dec 16, 2026 09:00 AM', 'Live now', 'Dec 16, 2026 11:00 AM'])
    expect(wrapper!.find('[data-session-card="3"] [data-action="book"]').exists()).toBe(true)

    expect(realtime.deliver('session', 'session.started', { session: { id: 3 } })).toBe(1)
    await nextTick()
    expect(wrapper!.find('[data-session-card="3"]').attributes('data-status')).toBe('ongoing')
    expect(wrapper!.find('[data-session-card="3"] [data-action="join"]').exists()).toBe(true)
    expect(wrapper!.findAll('[data-group]').map((g) => g.attributes('data-group'))).toEqual(['Dec 16, 2026 09:00 AM', 'Live now'])

    unmountPage()
    wrapper = undefined
    expect(realtime.handlers('session', 'session.started')).toEqual([])
    expect(realtime.left).toEqual(['session'])
    expect(realtime.subscribed()).toEqual([])
  })

  it('signing out while the lobby shows asks for no more sessions, in the list or the calendar', async () => {
    installFakeRealtime()
    useAppStates().setOrgValue({ id: 7 })
    http.on('GET /api/v1/sessions', { body: { data: [record({ id: 2 })], meta: {} } })
    mountWith(LobbyPage)
    await eventually(() => expect(wrapper!.findAll('[data-session-card]')).toHaveLength(1))
    for (const view of ['list', 'calendar']) {
      if (view === 'calendar') {
        useAppStates().setOrgValue({ id: 7 })
        await wrapper!.find('[data-action="calendar"]').trigger('click')
        await eventually(() => expect(new URLSearchParams(http.sent.at(-1)!.query).get('day_start')).not.toBe(''))
      }
      await flushPromises()
      const asked = http.sent.length
      useAppStates().setOrgValue({}) // what signing out does
      await flushPromises()
      await nextTick()
      expect(http.sent.length, view).toBe(asked)
    }
  })

  it('shows the empty text after a failed fetch and switches tabs and views', async () => {
    installFakeRealtime()
    http.on('GET /api/v1/sessions', { status: 500, body: { message: 'down' } })
    mountWith(LobbyPage)
    await eventually(() => expect(wrapper!.find('[data-no-record]').text()).toBe(LOBBY_EMPTY))
    expect(wrapper!.find('[data-title]').text()).toBe('My Sessions')

    await wrapper!.find('[data-action="completed"]').trigger('click')
    expect(useSessionStore().filters.completed).toBe(1)
    await wrapper!.find('[data-tab-button="organization"]').trigger('click')
    expect(wrapper!.find('[data-title]').text()).toBe('Explore Sessions')
    expect(useSessionStore().filters.completed).toBe(0)
    await eventually(() => expect(new URLSearchParams(http.sent.at(-1)!.query).get('source')).toBe('organization'))

    await wrapper!.find('[data-action="calendar"]').trigger('click')
    expect(wrapper!.find('[data-view="calendar"]').exists()).toBe(true)
    await eventually(() => expect(new URLSearchParams(http.sent.at(-1)!.query).get('day_start')).not.toBe(''))
    await wrapper!.find('[data-action="list"]').trigger('click')
    expect(useSessionStore().filters.day_start).toBe('')
    expect(wrapper!.find('[data-view="row"]').exists()).toBe(true)

    await wrapper!.find('[data-tab-button="user"]').trigger('click')
    await wrapper!.find('[data-action="create"]').trigger('click')
    expect(useSessionStore().state).toBe(1)
    expect(wrapper!.find('[data-session-wizard]').exists()).toBe(true)
  })
})
