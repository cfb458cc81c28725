import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises } from '@vue/test-utils'
import { type Router } from 'vue-router'
import { FakeNative } from './support/fakeNative'
import { mountWith, setUpPage, tearDownPage, type PageRig } from './support/pageRig'
import { eventually } from './support/eventually'
import { routes } from '@/router/routes'
import { toasts } from '@/composables/toast'
import { clockSkewMessage } from '@/sessions/clockSkew'
import { defaultStartTime, newSessionForm } from '@/sessions/formModel'
import { QUICK_START_FAILED, quickStartWhen, runQuickStart } from '@/sessions/quickStart'
import { formatTimeFields, HOUR_ERROR, MINUTE_ERROR, needsFallback, ordinal, recurrenceSummary, timeFields, timeFieldsError, toggleDay } from '@/sessions/wizardFields'
import { dateValue, machineZone, readDateValue, zoneClock, zoneOffset } from '@/sessions/zone'
import { dayjs } from '@/sessions/dates'
import { newQuickStartForm, useQuickStartStore } from '@/stores/quickStartStore'
import { useAppStates } from '@/stores/appStates'
import { useSessionStore } from '@/stores/sessionStore'
import { useUserStore } from '@/stores/userStore'
import SessionWizard from '@/components/wizard/SessionWizard.vue'
import StepTwo from '@/components/wizard/StepTwo.vue'
import DatePicker from '@/components/wizard/DatePicker.vue'
import TimePicker from '@/components/wizard/TimePicker.vue'
import { wallIn, zoneApart } from './support/zones'

let native: FakeNative
let http: PageRig['http']
let router: Router

const at = (y: number, mo: number, d: number, h: number, mi: number, s = 0) => new Date(y, mo - 1, d, h, mi, s).getTime()
const SKEW_TAIL = ' of server time. Session timing may be affected. Please sync your system clock.'

// Pages load on first visit; load them up front so no single navigation pays for compiling one.
beforeAll(async () => {
  for (const route of routes) {
    if (typeof route.component === 'function') await (route.component as () => Promise<unknown>)()
  }
}, 60_000)

beforeEach(async () => {
  ;({ native, http, router } = setUpPage())
  await router.push('/lobby')
})
afterEach(tearDownPage)

describe('default start time', () => {
  it.each([
    [at(2026, 12, 16, 10, 41), '10:50 AM'],
    [at(2026, 12, 16, 10, 55), '11:00 AM'],
    [at(2026, 12, 16, 23, 55), '12:00 AM'],
    [at(2026, 12, 16, 10, 50, 30), '10:50 AM'],
    [at(2026, 12, 16, 12, 0), '12:00 PM'],
  ])('%s → %s', (now, expected) => {
    expect(defaultStartTime(now)).toBe(expected)
  })
})

describe("the user's clock", () => {
  const now = Date.UTC(2026, 11, 18, 16, 5, 30)
  it.each([
    ['Asia/Manila', '2026-12-19 00:05:30'],
    ['America/St_Johns', '2026-12-18 12:35:30'],
    ['UTC', '2026-12-18 16:05:30'],
  ])('in %s reads %s', (zone, wall) => {
    expect(dayjs(zoneClock(zone, now)).format('YYYY-MM-DD HH:mm:ss')).toBe(wall)
  })

  it.each([[undefined], [''], ['Not/AZone']])('without a readable zone (%s) is the machine clock', (zone) => {
    expect(zoneClock(zone, now)).toBe(now)
  })
})

describe('clockSkewMessage', () => {
  const now = Date.UTC(2026, 11, 16, 9, 0, 0)
  it.each([
    ['45 s ahead of the local clock', now + 45_000, `Your system clock is 45s behind${SKEW_TAIL}`],
    ['29 s is close enough', now + 29_000, undefined],
    ['150 s behind the local clock', now - 150_000, `Your system clock is 2m 30s ahead${SKEW_TAIL}`],
    ['119.6 s rounds before splitting', now + 119_600, `Your system clock is 2m 0s behind${SKEW_TAIL}`],
    ['59.6 s reads as a whole minute', now - 59_600, `Your system clock is 1m 0s ahead${SKEW_TAIL}`],
    ['a date-time text', new Date(now + 90_000).toISOString(), `Your system clock is 1m 30s behind${SKEW_TAIL}`],
    ['an unreadable value', 'yesterday-ish', undefined],
  ])('%s', (_case, server, expected) => {
    expect(clockSkewMessage(server, now)).toBe(expected)
  })
})

describe('UTC offsets of the date picker', () => {
  const december = new Date(Date.UTC(2026, 11, 16, 12))
  it.each([
    ['Asia/Kolkata', '+05:30'],
    ['UTC', '+00:00'],
    ['Etc/GMT+5', '-05:00'],
    ['America/St_Johns', '-03:30'],
    ['Europe/Berlin', '+01:00'],
  ])('%s → %s', (zone, offset) => {
    expect(zoneOffset(zone, december)).toBe(offset)
  })

  it('falls back to the machine offset without a readable zone', () => {
    const local = dayjs(december).format('Z')
    expect(zoneOffset(undefined, december)).toBe(local)
    expect(zoneOffset('Not/AZone', december)).toBe(local)
  })

  it.each([
    ['Asia/Kolkata', undefined, '2026-12-16 +05:30'],
    ['UTC', undefined, '2026-12-16 +00:00'],
    ['Asia/Kolkata', 'YYYY-MM-DD', '2026-12-16'],
  ])('choosing 16 December in %s (format %s) writes %s', (zone, format, expected) => {
    expect(dateValue(dayjs('2026-12-16'), zone, format)).toBe(expected)
  })

  it('a user in Asia/Kolkata picks a day in the popover', async () => {
    vi.useFakeTimers({ toFake: ['Date'] })
    vi.setSystemTime(new Date(2026, 11, 10, 9, 0))
    useUserStore().tnwUser = { timezone: 'Asia/Kolkata' }
    const picker = mountWith(DatePicker, { modelValue: '' })
    expect(picker.find('[data-date-field]').text()).toBe('Select date')
    await picker.find('[data-date-field]').trigger('click')
    expect(picker.find('[data-date="2026-12-09"]').attributes('disabled')).toBeDefined()
    await picker.find('[data-date="2026-12-16"]').trigger('click')
    expect(picker.emitted('update:modelValue')).toEqual([['2026-12-16 +05:30']])
    await picker.setProps({ modelValue: '2026-12-16 +05:30' })
    expect(picker.find('[data-date-field]').text()).toBe('2026-12-16 +05:30')
  })

  it.each([
    ['2026-12-16 +05:30', undefined, '2026-12-16'],
    ['2026-12-16', undefined, '2026-12-16'],
    ['16/12/2026', 'DD/MM/YYYY', '2026-12-16'],
    ['2026-12-16', 'DD/MM/YYYY', undefined],
    ['soon', undefined, undefined],
  ])('reads %s (format %s)', (value, format, expected) => {
    expect(readDateValue(value, format)?.format('YYYY-MM-DD')).toBe(expected)
  })
})

describe('quick start', () => {
  it('at 23:59:30 local with a clock offset of +45 s schedules the next day at 12:01 AM', () => {
    const zone = machineZone()
    const now = at(2026, 12, 16, 23, 59, 30) + 45_000
    const offset = zoneOffset(zone, new Date(now))
    expect(quickStartWhen(now, zone)).toEqual({ schedule: `2026-12-17 ${offset}`, time: '12:01 AM' })
  })

  it('just before midnight without an offset the session still starts tomorrow, not a day back', () => {
    expect(quickStartWhen(at(2026, 12, 16, 23, 59, 30), machineZone())).toMatchObject({ schedule: expect.stringMatching(/^2026-12-17 /), time: '12:00 AM' })
  })

  it('an unreadable zone gives "invalid time" for both', () => {
    expect(quickStartWhen(Date.now(), 'Not/AZone')).toEqual({ schedule: 'invalid time', time: 'invalid time' })
  })

  it.each([
    ['a refusal with a skewed server time shows the clock message', { status: 422, body: { message: 'past', server_time: 'SKEW' } }, `Your system clock is 2m 0s behind${SKEW_TAIL}`],
    ['a refusal with a close server time shows the generic text', { status: 422, body: { message: 'past', server_time: 'CLOSE' } }, QUICK_START_FAILED],
    ['a network failure shows the generic text', { fail: true }, QUICK_START_FAILED],
  ])('%s', async (_case, reply, message) => {
    // The page's clock stands still: the skew is read when the refusal comes, however long that takes.
    const now = Date.UTC(2026, 11, 16, 8, 0)
    vi.useFakeTimers({ toFake: ['Date'], now })
    const body = (reply as { body?: { server_time?: unknown } }).body
    if (body?.server_time === 'SKEW') body.server_time = now + 120_000
    if (body?.server_time === 'CLOSE') body.server_time = now + 5_000
    http.on('POST /api/v1/sessions', reply)
    const sessionStore = useSessionStore()
    const outcome = await runQuickStart({ form: newSessionForm(), quick: newQuickStartForm(), now, timeZone: 'UTC', save: (b) => sessionStore.save(b) })
    expect(outcome).toEqual({ ok: false, message })
    const logs = native.callsOf('plugin:log|log')
    expect(logs).toHaveLength(1)
    expect(logs[0]!.args).toMatchObject({ level: 'error', message: expect.stringMatching(/^quickStartSession failed: /) })
  })

  it('sends the quick-start choices with the filled blocker and answers the new id', async () => {
    native.store().set('blocker_presets', 'custom')
    native.store().set('blocklist', { urls: ['reddit.com'] })
    http.on('POST /api/v1/sessions', { body: { data: { id: 77 } } })
    useAppStates().setOrgValue({ id: 3 })
    const sessionStore = useSessionStore()
    const quick = { ...newQuickStartForm(), name: 'Quick', is_public: false, duration: 90, website_blocker_enabled: true, collaborator: ['a@b.c'] }
    const outcome = await runQuickStart({ form: sessionStore.formModel, quick, now: Date.UTC(2026, 11, 16, 8, 0), timeZone: 'Asia/Kolkata', save: (b) => sessionStore.save(b) })
    expect(outcome).toEqual({ ok: true, id: 77 })
    expect(http.sent[0]!.body).toMatchObject({
      name: 'Quick',
      status: 'ongoing',
      is_public: false,
      duration: 90,
      collaborator: ['a@b.c'],
      schedule: '2026-12-16 +05:30',
      time: '1:31 PM',
      org_id: 3,
      website_blocker: { mode: 'custom', category: ['custom'], urls: ['reddit.com'] },
    })
  })

  it('the store copies the stored settings, is_public as a boolean', () => {
    const store = useQuickStartStore()
    store.load({ enable: true, name: 'Morning', type: 'standard', is_public: 0, duration: 45, collaborator: ['x@y.z'], website_blocker_enabled: true, snooze_enabled: false })
    expect(store.enabled).toBe(true)
    expect(store.formModel).toMatchObject({ name: 'Morning', type: 'standard', is_public: false, duration: 45, collaborator: ['x@y.z'], website_blocker_enabled: true })
  })
})

describe('form controls', () => {
  it.each([
    [1, '1st'], [2, '2nd'], [3, '3rd'], [4, '4th'], [11, '11th'], [12, '12th'], [13, '13th'], [21, '21st'], [22, '22nd'], [23, '23rd'], [31, '31st'],
  ])('day %i reads %s', (day, text) => {
    expect(ordinal(day)).toBe(text)
  })

  it('weekly days keep the order of choosing and are summarised in week order', () => {
    const days = toggleDay(toggleDay([], 'F'), 'M')
    expect(days).toEqual(['F', 'M'])
    expect(recurrenceSummary({ occurrence: 'weekly', time: '9:00 AM', recurring_ends: '2027-01-31', recurring_days: days })).toBe('Every Mon, Fri at 9:00 AM until 2027-01-31')
    expect(recurrenceSummary({ occurrence: 'weekly', time: '9:00 AM', recurring_ends: '2027-01-31', recurring_days: [] })).toBe('Every not set at 9:00 AM until 2027-01-31')
    expect(recurrenceSummary({ occurrence: 'daily', time: '9:00 AM', recurring_ends: '2027-01-31', recurring_days: [] })).toBe('Every 9:00 AM until 2027-01-31')
    expect(recurrenceSummary({ occurrence: 'daily', time: '9:00 AM', recurring_ends: null, recurring_days: [] })).toBeUndefined()
    expect(toggleDay(days, 'F')).toEqual(['M'])
  })

  it.each([
    ['2026-12-31', true],
    ['2026-12-29', true],
    ['2026-12-28', false],
  ])('a monthly start on %s offers the fallback: %s', (start, shown) => {
    expect(needsFallback(start)).toBe(shown)
  })

  it.each([
    [{ hour: '7', minute: '05', meridiem: 'PM' }, undefined, '7:05 PM'],
    [{ hour: '12', minute: '0', meridiem: 'AM' }, undefined, '12:00 AM'],
    [{ hour: '0', minute: '10', meridiem: 'AM' }, HOUR_ERROR, undefined],
    [{ hour: '13', minute: '10', meridiem: 'AM' }, HOUR_ERROR, undefined],
    [{ hour: '1.5', minute: '10', meridiem: 'AM' }, HOUR_ERROR, undefined],
    [{ hour: '11', minute: '60', meridiem: 'PM' }, MINUTE_ERROR, undefined],
    [{ hour: '11', minute: '', meridiem: 'PM' }, MINUTE_ERROR, undefined],
  ] as const)('time fields %o', (fields, error, written) => {
    expect(timeFieldsError(fields)).toBe(error)
    if (written) expect(formatTimeFields(fields)).toBe(written)
  })

  it.each([
    ['7:05 PM', { hour: '7', minute: '05', meridiem: 'PM' }],
    ['07:05pm', { hour: '7', minute: '05', meridiem: 'PM' }],
    ['12:30   am', { hour: '12', minute: '30', meridiem: 'AM' }],
    ['19:05', undefined],
  ])('reads %s', (value, fields) => {
    expect(timeFields(value)).toEqual(fields)
  })
})

describe('session wizard', () => {
  it('step one requires a name and a date before step two', async () => {
    const sessionStore = useSessionStore()
    sessionStore.state = 1
    const wizard = mountWith(SessionWizard)
    await wizard.find('[data-action="continue"]').trigger('click')
    expect(wizard.find('[data-name-error]').text()).toBe('This field is required.')
    expect(wizard.find('[data-field-error]').text()).toBe('This field is required.')
    expect(sessionStore.state).toBe(1)
    await wizard.find('[data-name]').setValue('Deep work')
    expect(wizard.find('[data-name-error]').exists()).toBe(false)
    expect(wizard.find('[data-field-error]').exists()).toBe(true)
    sessionStore.formModel.schedule = '2026-12-16 +00:00'
    await flushPromises()
    expect(wizard.find('[data-field-error]').exists()).toBe(false)
    await wizard.find('[data-action="continue"]').trigger('click')
    expect(sessionStore.state).toBe(2)
    await flushPromises()
    expect(wizard.find('[data-wizard-step="2"]').exists()).toBe(true)
    expect(useAppStates().navLabel).toBe('sessionPageTwo')
  })

  it("with the profile's zone apart from the machine's, the default day, time and offset name now on the user's clock", async () => {
    const now = Date.UTC(2026, 11, 18, 16, 5, 30)
    const zone = zoneApart(now)
    vi.useFakeTimers({ toFake: ['Date'], now })
    useUserStore().tnwUser = { timezone: zone }
    const sessionStore = useSessionStore()
    // "Create Session" clears the form, with a fresh default time.
    sessionStore.clearForm()
    sessionStore.state = 1
    const wizard = mountWith(SessionWizard)
    const [day, clock] = wallIn(zone, now).split(' ') as [string, string]
    const hour = Number(clock.slice(0, 2))
    const time = `${hour % 12 || 12}:10 ${hour < 12 ? 'AM' : 'PM'}`
    expect(sessionStore.formModel.time).toBe(time)

    await wizard.find('[data-schedule] [data-date-field]').trigger('click')
    const today = wizard.find('[data-schedule] .cell.today')
    expect(today.attributes('data-date')).toBe(day)
    const before = dayjs(day).subtract(1, 'day').format('YYYY-MM-DD')
    const yesterday = wizard.find(`[data-schedule] [data-date="${before}"]`)
    if (yesterday.exists()) expect(yesterday.attributes('disabled')).toBeDefined()
    await today.trigger('click')
    const offset = zoneOffset(zone, new Date(now))
    expect(sessionStore.formModel.schedule).toBe(`${day} ${offset}`)

    // Together they name the first ten-minute mark after now.
    const named = Date.parse(`${day}T${dayjs(time, 'h:mm A').format('HH:mm')}:00${offset}`)
    expect(named - now).toBe(4.5 * 60_000)

    // An empty time field offers the same default.
    const picker = mountWith(TimePicker, { modelValue: '' })
    await picker.find('[data-time-field]').trigger('click')
    expect(formatTimeFields((picker.vm as unknown as { fields: Parameters<typeof formatTimeFields>[0] }).fields)).toBe(time)
  })

  it('switching "Mute notifications" off and on leaves both chat flags false', async () => {
    const sessionStore = useSessionStore()
    sessionStore.state = 2
    const step = mountWith(StepTwo)
    await step.find('[data-switch="snooze"]').trigger('click')
    await step.find('[data-switch="snooze"]').trigger('click')
    expect(sessionStore.formModel.snooze_enabled).toBe(true)
    expect(sessionStore.formModel.snooze_apps).toEqual({ slack: false, teams: false })
  })

  it.each([
    ['start now opens the session page', 'start', { body: { data: { id: 55 } } }, '/session/55', 2, undefined],
    ['save later returns to the lobby with a toast', 'later', { body: { data: { id: 56 } } }, '/lobby', 0, 'Session has been created'],
    ['a refusal shows its message', 'start', { status: 422, body: { message: 'Name taken' } }, '/lobby', 2, 'Failed to create session : Name taken'],
  ])('%s', async (_case, choice, reply, path, state, toastText) => {
    http.on('POST /api/v1/sessions', reply)
    const sessionStore = useSessionStore()
    sessionStore.state = 2
    sessionStore.formModel.name = 'Deep work'
    sessionStore.formModel.website_blocker_enabled = false
    const step = mountWith(StepTwo)
    if (choice === 'later') {
      await step.find('[data-action="split-menu"]').trigger('click')
      await step.find('[data-choice="later"]').trigger('click')
    }
    await step.find('[data-action="create"]').trigger('click')
    await eventually(() => expect(http.sent).toHaveLength(1))
    await eventually(() => expect(router.currentRoute.value.path).toBe(path))
    await flushPromises()
    expect(http.sent[0]!.body).toMatchObject({ name: 'Deep work', status: choice === 'start' ? 'ongoing' : 'waiting' })
    expect(router.currentRoute.value.path).toBe(path)
    expect(sessionStore.state).toBe(state)
    expect(toasts.map((entry) => entry.message)).toEqual(toastText ? [toastText] : [])
    if ('status' in reply) expect(sessionStore.formModel.name).toBe('Deep work')
  })
})
