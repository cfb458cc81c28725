import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, type VueWrapper } from '@vue/test-utils'
import type { Router } from 'vue-router'
import type { FakeNative } from './support/fakeNative'
import type { FakeRealtime } from './support/fakeRealtime'
import { camera, FakeMedia, installFakeMedia } from './support/fakeMedia'
import { visionRuntime } from './support/fakeVision'
import { disposeFaceDetection } from '@/camera/faceDetection'
import { useAppStates } from '@/stores/appStates'
import { eventually } from './support/eventually'
import { mountWith, openPage, setUpPage, tearDownPage, until, type PageRig } from './support/pageRig'
import { toasts } from '@/composables/toast'
import { usePresenceStore } from '@/stores/presenceStore'
import { useSessionParticipant } from '@/stores/sessionParticipant'
import { useUserStore } from '@/stores/userStore'
import type { PresenceRecord } from '@/settings/keys'

vi.mock('@mediapipe/tasks-vision', () => import('./support/fakeVision'))

let native: FakeNative
let http: PageRig['http']
let router: Router
let wrapper: VueWrapper | undefined
let realtime: FakeRealtime
let media: FakeMedia
let restoreMedia: () => void

const SERVER_NOW = Date.UTC(2026, 11, 17, 9, 0, 0)
const NATIVE = [
  'is_pac_server_running', 'stop_pac_server', 'generate_new_keypair', 'start_pac_server', 'start_mitm', 'disable_proxy',
  'enable_proxy', 'set_presence', 'start_presence_detector', 'stop_presence_detector', 'start_timer', 'stop_timer',
  'stop_mitm', 'send_notification',
]

interface Reply {
  tasks?: unknown[]
  participation?: Record<string, unknown>
  session?: Record<string, unknown>
}

function sessionReply(id: number, reply: Reply = {}) {
  http.on(`GET /api/v1/sessions/${id}`, {
    body: {
      data: { id, name: 'Deep work', created_by: 'Ada', type: 'drop-in', time_left: 60, ...reply.session },
      meta: {
        tasks: reply.tasks ?? [{ id: 1 }],
        user_participation: {
          id: 9,
          website_blocker_enabled: true,
          website_blocked: ['https://www.example.test/'],
          snooze_slack: true,
          duration: 1,
          joined_at: '9:00 AM',
          time_end: '9:01 AM',
          time_left: 60,
          session_ends: '2026-12-17T09:01:00Z',
          ...reply.participation,
        },
      },
      server_time: new Date(SERVER_NOW).toISOString(),
    },
  })
}

async function open(path: string) {
  wrapper = await openPage(path)
  await until(() => !wrapper!.find('[data-test="session-loading"]').exists())
}

beforeAll(async () => {
  await import('@/pages/SessionPage.vue')
}, 60_000)

beforeEach(async () => {
  const rig = setUpPage({
    realtime: true,
    // The leaving steps run on after the page is gone; let them finish against the fake shell.
    settleTurns: 20,
    teardown: () => {
      disposeFaceDetection()
      restoreMedia()
      localStorage.clear()
    },
  })
  ;({ native, http, router } = rig)
  realtime = rig.realtime!
  // The native detector's presence-score events feed these pages (the macOS road); the in-page
  // detector's road has its own test below and in camera.test.ts.
  useAppStates().platform = 'macos'
  media = new FakeMedia([camera('cam-1', 'Built-in camera')])
  restoreMedia = installFakeMedia(media).restore
  visionRuntime.reset()
  for (const cmd of NATIVE) native.handle(cmd, () => (cmd === 'is_pac_server_running' ? false : null))
  native.store().set('slack_access_token', 'xoxp-token')
  native.store().set('fresh', true)
  for (const route of ['PUT /api/v1/scores/9/data', 'PUT /api/v1/scores/9/presence', 'PUT /api/v1/scores/9/phase', 'PUT /api/v1/scores/9/target', 'POST /api/v1/sessions/5/tasks']) {
    http.on(route, { body: { data: null } })
  }
  http.on('GET /api/v1/sessions/5/tasks', { body: { data: [] } })
  http.on('GET /api/v1/sessions/5/participants', { body: { data: [{ id: 3, name: 'Bo Li', phase: 'attack', presence_score: 70 }] } })
  http.on('GET /api/v1/tasks', { body: { data: [{ id: 11, context: 'Write' }] } })
  vi.useFakeTimers({ toFake: ['Date'], now: SERVER_NOW + 120_000 })
})
afterEach(async () => {
  wrapper = undefined
  await tearDownPage()
})

/** Off macOS: the in-page face detector on frame-paced fake timers, seeing one face. */
function useInPageDetector() {
  vi.useRealTimers()
  vi.useFakeTimers({ toFake: ['Date', 'setInterval', 'clearInterval', 'requestAnimationFrame', 'cancelAnimationFrame', 'performance'], now: SERVER_NOW })
  useAppStates().platform = 'linux'
  visionRuntime.detections = [{ boundingBox: { originX: 1, originY: 1, width: 9, height: 9 }, categories: [{ score: 0.9 }] }]
}

const commands = () => native.calls.map((c) => c.cmd).filter((c) => NATIVE.includes(c))

describe('focus session page', () => {
  it('blocks, snoozes Slack, joins the channel and starts the countdown against the server clock', async () => {
    sessionReply(5)
    await open('/session/5')
    await until(() => native.callsOf('start_timer').length === 1)
    expect(commands().slice(0, 7)).toEqual([
      'is_pac_server_running', 'generate_new_keypair', 'start_pac_server', 'start_mitm', 'disable_proxy', 'enable_proxy', 'set_presence',
    ])
    expect(native.callsOf('start_mitm')[0]!.args).toEqual({ domains: ['example.test', 'www.example.test'] })
    expect(native.callsOf('set_presence')[0]!.args).toEqual({ duration: 60 })
    // The local clock runs 120 s ahead; the countdown still ends at the server's end instant.
    expect(native.callsOf('start_timer')[0]!.args).toEqual({ initialSeconds: 60 })
    expect(native.callsOf('start_presence_detector')[0]!.args).toEqual({ cameraIndex: '0' })
    expect(realtime.joined).toEqual(['session.5'])
    expect(native.store().get('active_session_id')).toBe('5')
    expect(wrapper!.find('[data-test="attack-header"]').text()).toContain('Attack Phase | Deep work')
    expect(wrapper!.find('[data-test="attack-header"]').text()).toContain('by Ada')
  })

  it('ticks the countdown, notifies at 300 and 0 and stops presence at 0', async () => {
    sessionReply(5, { participation: { time_left: 400 } })
    await open('/session/5')
    await eventually(() => expect(native.callsOf('start_timer')).toHaveLength(1))
    const clock = () => wrapper!.find('[data-test="countdown"]').text()
    expect(clock()).toBe('00:06:40')
    expect(wrapper!.text()).toContain('Time Remaining')
    const tick = async (remaining: number) => {
      native.nativeEmit('timer-tick', { remaining })
      await flushPromises()
    }
    await tick(301)
    expect(native.callsOf('send_notification')).toEqual([])
    await tick(300)
    expect(clock()).toBe('00:05:00')
    expect(wrapper!.find('[data-test="celebrate"]').text()).toBe('Enter Celebrate Phase')
    expect(native.callsOf('send_notification').map((c) => c.args)).toEqual([
      { title: 'Session Almost Complete! 🎉', body: 'Only 5 minutes left! Time to celebrate your great work!' },
    ])
    expect(native.callsOf('stop_presence_detector')).toEqual([])
    await tick(0)
    expect(clock()).toBe('00:00:00')
    expect(native.callsOf('send_notification').map((c) => c.args.title)).toEqual(['Session Almost Complete! 🎉', 'Deep Work Complete! 🎉'])
    await eventually(() => expect(native.callsOf('stop_presence_detector')).toHaveLength(1))
    await tick(0)
    expect(native.callsOf('send_notification')).toHaveLength(2)
  })

  it('a countdown started after the end shows the celebrate button, notifies once at 0 and stops presence', async () => {
    sessionReply(5, { participation: { time_left: 0, session_ends: '2026-12-17T08:00:00Z' } })
    await open('/session/5')
    await until(() => native.callsOf('start_timer').length === 1 && native.callsOf('start_presence_detector').length === 1)
    expect(native.callsOf('start_timer')[0]!.args).toEqual({ initialSeconds: 0 })
    expect(wrapper!.find('[data-test="celebrate"]').exists()).toBe(true)
    native.nativeEmit('timer-tick', { remaining: 0 })
    await until(() => native.callsOf('stop_presence_detector').length === 1)
    expect(native.callsOf('send_notification').map((c) => c.args.title)).toEqual(['Deep Work Complete! 🎉'])
  })

  it('off macOS the in-page face detector feeds the slots: one sample a second, no native detector', async () => {
    useInPageDetector()
    sessionReply(5)
    await open('/session/5')
    const presence = usePresenceStore()
    await until(() => presence.data.length === 12 && native.callsOf('start_timer').length === 1)
    const dataPuts = () => http.sent.filter((r) => r.path === '/api/v1/scores/9/data')
    await vi.advanceTimersByTimeAsync(5_000)
    await until(() => dataPuts().length === 1 && !presence.isSaving)
    expect(presence.data[0]).toBe(100)
    expect(native.callsOf('start_presence_detector')).toEqual([])
    expect(media.openStreams().map((s) => s.camera.deviceId)).toEqual(['cam-1'])
    await router.push('/lobby')
    await until(() => media.openStreams().length === 0)
  })

  it('folds presence-score events into slots, saves the record and reports the mean every 10 s', async () => {
    vi.useRealTimers()
    vi.useFakeTimers({ toFake: ['Date', 'setInterval', 'clearInterval'], now: SERVER_NOW })
    sessionReply(5)
    await open('/session/5')
    const presence = usePresenceStore()
    await until(() => presence.data.length === 12 && native.callsOf('start_presence_detector').length === 1)
    const dataPuts = () => http.sent.filter((r) => r.path === '/api/v1/scores/9/data')
    for (const score of [80, 80, 80, 80]) native.nativeEmit('presence-score', { score, present: true })
    await flushPromises()
    expect(dataPuts()).toHaveLength(0)
    native.nativeEmit('presence-score', { score: 80, present: true })
    await until(() => dataPuts().length === 1 && !presence.isSaving)
    expect(presence.data[0]).toBe(80)
    expect((dataPuts()[0]!.body as { data: PresenceRecord }).data).toMatchObject({ pSessionId: 9, presence: [80, ...new Array(11).fill(null)] })
    expect((native.store().get('presences') as unknown as PresenceRecord[])[0]!.presence[0]).toBe(80)

    const reports = () => http.sent.filter((r) => r.path === '/api/v1/scores/9/presence')
    vi.advanceTimersByTime(9_999)
    await flushPromises()
    expect(reports()).toHaveLength(0)
    vi.advanceTimersByTime(1)
    await until(() => reports().length === 1)
    expect(reports()[0]!.body).toEqual({ score: 80 })
  })

  it('brings back the stored timeline on re-entry and records nothing when no time is left', async () => {
    const stored = [50, 60, 70, null, null, null, null, null, null, null, null, 90]
    native.store().set('presences', [{ pSessionId: '9', presence: stored, attackIndex: 0, celebrateIndex: null }, { pSessionId: 4, presence: [], attackIndex: 0, celebrateIndex: null }] as never)
    sessionReply(5, { session: { time_left: 0 } })
    await open('/session/5')
    const presence = usePresenceStore()
    await eventually(() => expect(presence.data).toEqual(stored))
    await eventually(() => expect(native.callsOf('stop_presence_detector')).toHaveLength(1))
    expect(presence.index).toBe(12)
    expect((native.store().get('presences') as unknown as PresenceRecord[]).map((r) => r.pSessionId)).toEqual(['9'])
  })

  it('plan phase without blocking: no blocking calls, early slots count as present', async () => {
    sessionReply(5, {
      tasks: [],
      participation: { website_blocker_enabled: false, snooze_slack: false, time_left: 50 },
    })
    await open('/session/5')
    expect(wrapper!.find('[data-test="phase-label"]').text()).toBe('Plan Phase')
    const presence = usePresenceStore()
    await eventually(() => expect(presence.data).toHaveLength(12))
    // 10 s of the minute are gone: slots 0..2 are filled with 100.
    expect(presence.data.slice(0, 4)).toEqual([100, 100, 100, null])
    expect(presence.index).toBe(2)
    for (let i = 0; i < 5; i++) native.nativeEmit('presence-score', { score: 0, present: false })
    await eventually(() => expect(http.sent.filter((r) => r.path === '/api/v1/scores/9/data').length).toBeGreaterThan(0))
    expect(presence.data[2]).toBe(100)
    expect(commands().filter((c) => ['generate_new_keypair', 'set_presence', 'start_timer'].includes(c))).toEqual([])
  })

  it('plan → breathing exercise: commits the selected tasks and the target from the slider', async () => {
    sessionReply(5, { tasks: [], participation: { website_blocker_enabled: false, snooze_slack: false } })
    await open('/session/5')
    await eventually(() => expect(wrapper!.findAll('[data-task]')).toHaveLength(1))
    const start = wrapper!.find('[data-test="start-breathing"]')
    expect(start.attributes('disabled')).toBeDefined()
    await wrapper!.find('[data-task="11"] [data-task-tick]').setValue(true)
    expect(wrapper!.find('[data-task-count]').text()).toBe('Task 1 / 1')
    await wrapper!.find('[data-test="target"] input').setValue('6.5')
    expect(wrapper!.find('[data-test="target-line"]').text()).toBe('Your focus target for this session: 6.5')
    await start.trigger('click')
    await eventually(() => expect(wrapper!.find('[data-test="phase-label"]').text()).toBe('Breathing Exercise'))
    expect(http.sent.find((r) => r.method === 'POST' && r.path === '/api/v1/sessions/5/tasks')!.body).toEqual({ id: [11] })
    expect(http.sent.find((r) => r.path === '/api/v1/scores/9/target')!.body).toEqual({ score: 6.5 })
    expect(useUserStore().phase).toBe(1)
  })

  it('plan: adds (and selects), edits from the row menu and deletes after the confirmation', async () => {
    sessionReply(5, { tasks: [], participation: { website_blocker_enabled: false, snooze_slack: false } })
    http.on('POST /api/v1/tasks', { body: { data: { id: 12, context: 'Draft the brief', is_completed: false } } })
    http.on('PUT /api/v1/tasks/12', { body: { data: null } })
    http.on('DELETE /api/v1/tasks/12', { body: { data: null } })
    await open('/session/5')
    await eventually(() => expect(wrapper!.findAll('[data-task]')).toHaveLength(1))
    const messages = () => toasts.map((t) => t.message)

    await wrapper!.find('[data-action="add-task-here"]').trigger('click')
    await wrapper!.find('[data-task-input]').setValue('  Draft the brief ')
    await wrapper!.find('[data-task-input]').trigger('keydown', { key: 'Enter' })
    await eventually(() => expect(wrapper!.findAll('[data-task]').map((r) => r.attributes('data-task'))).toEqual(['12', '11']))
    expect(http.sent.find((r) => r.method === 'POST' && r.path === '/api/v1/tasks')!.body).toEqual({ context: 'Draft the brief' })
    expect(wrapper!.find('[data-task-input-row]').exists()).toBe(false)
    expect((wrapper!.find('[data-task="12"] [data-task-tick]').element as HTMLInputElement).checked).toBe(true)
    expect(messages()).toContain('Task has been added.')

    // The menu opens 6 px below its button, kept 176 + 4 px from the window's right edge.
    const button = wrapper!.find('[data-task="11"] [data-action="task-menu"]')
    button.element.getBoundingClientRect = () => ({ top: 100, bottom: 120, left: window.innerWidth - 30, right: window.innerWidth - 10, width: 20, height: 20, x: 0, y: 0, toJSON: () => ({}) })
    await button.trigger('click')
    const menu = document.querySelector<HTMLElement>('[data-task-menu]')!
    expect([menu.style.top, menu.style.left]).toEqual(['126px', `${window.innerWidth - 180}px`])
    ;(document.querySelector('[data-menu-layer]') as HTMLElement).click()
    await flushPromises()
    expect(document.querySelector('[data-task-menu]')).toBeNull()

    await wrapper!.find('[data-task="12"] [data-task-tick]').setValue(false)
    await wrapper!.find('[data-task="12"] [data-action="task-menu"]').trigger('click')
    ;(document.querySelector('[data-action="edit-task"]') as HTMLButtonElement).click()
    await flushPromises()
    const editRow = wrapper!.find('[data-task="12"] [data-task-input]')
    expect((editRow.element as HTMLInputElement).value).toBe('Draft the brief')
    expect(wrapper!.find('[data-test="start-breathing"]').attributes('disabled')).toBeDefined()
    await editRow.setValue('Draft the whole brief')
    await wrapper!.find('[data-task="12"] [data-action="save-task"]').trigger('click')
    await eventually(() => expect(wrapper!.find('[data-task="12"] [data-task-text]').text()).toBe('Draft the whole brief'))
    expect(http.sent.find((r) => r.method === 'PUT' && r.path === '/api/v1/tasks/12')!.body).toEqual({ context: 'Draft the whole brief' })
    expect(messages()).toContain('Task has been updated.')

    await wrapper!.find('[data-task="12"] [data-task-tick]').setValue(true)
    await wrapper!.find('[data-task="11"] [data-task-tick]').setValue(true)
    await wrapper!.find('[data-task="12"] [data-task-tick]').setValue(false)
    await wrapper!.find('[data-task="12"] [data-action="task-menu"]').trigger('click')
    ;(document.querySelector('[data-action="delete-task"]') as HTMLButtonElement).click()
    await flushPromises()
    expect(document.querySelector('[data-confirmation-body]')!.textContent).toBe('Delete selected item, are you sure ?')
    ;(document.querySelector('[data-test="task-delete-confirmation"] [data-action="confirm"]') as HTMLButtonElement).click()
    await eventually(() => expect(wrapper!.findAll('[data-task]').map((r) => r.attributes('data-task'))).toEqual(['11']))
    expect(document.querySelector('[data-confirmation-body]')).toBeNull()
    expect(messages()).toContain('Task has been deleted.')
    expect(wrapper!.find('[data-task-count]').text()).toBe('Task 1 / 1')
  })

  it('leaving stops presence, the countdown and blocking, and leaves the channel', async () => {
    sessionReply(5)
    await open('/session/5')
    await eventually(() => expect(native.callsOf('start_timer')).toHaveLength(1))
    const before = native.calls.length
    await router.push('/lobby')
    await eventually(() => expect(native.callsOf('disable_proxy')).toHaveLength(2))
    const after = native.calls.slice(before).map((c) => c.cmd).filter((c) => NATIVE.includes(c))
    expect(after[0]).toBe('stop_presence_detector')
    expect(after.filter((c) => c !== 'stop_presence_detector')).toEqual(['stop_timer', 'stop_pac_server', 'stop_mitm', 'disable_proxy'])
    expect(realtime.left).toEqual(['session.5'])
    await eventually(() => expect(native.store().has('active_session_id')).toBe(false))
  })

  it('a session id changed in place leaves the old channel and joins the new one', async () => {
    sessionReply(5)
    sessionReply(6)
    await open('/session/5')
    await router.push('/session/6')
    await eventually(() => expect(realtime.joined).toEqual(['session.5', 'session.6']))
    expect(realtime.left).toEqual(['session.5'])
    expect(http.sent.filter((r) => r.path === '/api/v1/sessions/6')).toHaveLength(1)
  })

  it('follows the channel: joins, phases and scores, task flags', async () => {
    sessionReply(5)
    await open('/session/5')
    await eventually(() => expect(useSessionParticipant().participants).toHaveLength(1))
    const on = (event: string, payload: unknown) => expect(realtime.deliver('session.5', event, payload), event).toBe(1)
    on('participant.joined', { participant: { id: 4, name: 'Cy' } })
    on('participant.joined', { participant: { id: 4, name: 'Cy' } })
    expect(useSessionParticipant().participants.map((p) => p.id)).toEqual([4, 3])
    expect(toasts.filter((t) => t.message === 'Cy joined the session.')).toHaveLength(1)
    on('participant.phase.changed', { participant: { id: 3, phase: 'celebrate' } })
    const feeds: unknown[] = []
    await native.window('mini').listen('participant-feed', (m) => feeds.push(m.payload))
    on('session.scores.updated', { scores: [{ id: 3, phase: 'celebrate', presence_score: 12, is_finished: false }] })
    expect(useSessionParticipant().participants[1]).toMatchObject({ phase: 'celebrate', presence_score: 12, is_finished: false })
    await eventually(() => expect(feeds).toHaveLength(1))
    expect((feeds[0] as { data: { id: number }[] }).data.map((p) => p.id)).toEqual([4, 3])
    await flushPromises()
    expect(wrapper!.text()).toContain('In Celebrate Phase!')
  })

  it('Enter Celebrate Phase saves the phase, notes the slot and opens the celebration', async () => {
    sessionReply(5, { participation: { time_left: 200 } })
    await open('/session/5')
    const presence = usePresenceStore()
    await eventually(() => expect(native.store().get('presences')).toBeDefined())
    await eventually(() => expect(wrapper!.find('[data-test="celebrate"]').exists()).toBe(true))
    presence.index = 4
    await wrapper!.find('[data-test="celebrate"]').trigger('click')
    await eventually(() => expect(router.currentRoute.value.path).toBe('/session/celebrate/9'))
    expect(http.sent.find((r) => r.path === '/api/v1/scores/9/phase')!.body).toEqual({ phase: 'celebrate' })
    expect((native.store().get('presences') as unknown as PresenceRecord[])[0]!.celebrateIndex).toBe(4)
    expect(native.callsOf('stop_presence_detector').length).toBeGreaterThan(0)
  })

  it('a refused celebrate phase keeps the timeline: the report sends the real score and a retry notes the real slot', async () => {
    vi.useRealTimers()
    vi.useFakeTimers({ toFake: ['Date', 'setInterval', 'clearInterval'], now: SERVER_NOW })
    // 20 s of the minute are gone: the current slot is 4.
    sessionReply(5, { participation: { time_left: 40 } })
    http.on('PUT /api/v1/scores/9/phase', { status: 500, body: { message: 'down' } }, { body: { data: null } })
    await open('/session/5')
    const presence = usePresenceStore()
    await until(() => presence.data.length === 12 && native.callsOf('start_presence_detector').length === 1)
    for (let i = 0; i < 5; i++) native.nativeEmit('presence-score', { score: 80, present: true })
    await until(() => presence.data[4] === 80 && !presence.isSaving)
    const phasePuts = () => http.sent.filter((r) => r.path === '/api/v1/scores/9/phase')
    const reports = () => http.sent.filter((r) => r.path === '/api/v1/scores/9/presence')

    await wrapper!.find('[data-test="celebrate"]').trigger('click')
    await until(() => phasePuts().length === 1 && toasts.length > 0)
    await flushPromises()
    expect(router.currentRoute.value.path).toBe('/session/5')
    expect([presence.index, presence.data[4]]).toEqual([4, 80])
    vi.advanceTimersByTime(10_000)
    await until(() => reports().length === 1)
    expect(reports()[0]!.body).toEqual({ score: 80 })

    await wrapper!.find('[data-test="celebrate"]').trigger('click')
    await eventually(() => expect(router.currentRoute.value.path).toBe('/session/celebrate/9'))
    expect(phasePuts().map((r) => r.body)).toEqual([{ phase: 'celebrate' }, { phase: 'celebrate' }])
    expect((native.store().get('presences') as unknown as PresenceRecord[])[0]!.celebrateIndex).toBe(4)
    expect(presence.data).toEqual([])
  })

  it('a record save still in flight at Enter Celebrate Phase ends before the phase is sent and keeps the celebrate slot', async () => {
    vi.useRealTimers()
    vi.useFakeTimers({ toFake: ['Date', 'setInterval', 'clearInterval'], now: SERVER_NOW })
    sessionReply(5, { participation: { time_left: 40 } })
    let answer = () => {}
    http.on('PUT /api/v1/scores/9/data', { after: new Promise<void>((resolve) => (answer = resolve)), body: { data: null } }, { body: { data: null } })
    await open('/session/5')
    const presence = usePresenceStore()
    await until(() => presence.data.length === 12 && native.callsOf('start_presence_detector').length === 1)
    const puts = () => http.sent.filter((r) => r.method === 'PUT' && /\/(data|phase)$/.test(r.path)).map((r) => r.path.split('/').pop())
    // The first save waits on a slow backend; the next one waits behind it.
    for (let i = 0; i < 10; i++) native.nativeEmit('presence-score', { score: 80, present: true })
    await until(() => puts().length === 1)

    await wrapper!.find('[data-test="celebrate"]').trigger('click')
    await flushPromises()
    expect(puts()).toEqual(['data'])
    answer()
    await eventually(() => expect(router.currentRoute.value.path).toBe('/session/celebrate/9'))
    await flushPromises()
    expect(puts()).toEqual(['data', 'data', 'phase'])
    const [stored] = native.store().get('presences') as unknown as PresenceRecord[]
    expect(stored!.celebrateIndex).toBe(4)
    expect(stored!.presence[4]).toBe(80)
  })

  it('a refused celebrate phase off macOS closes the in-page camera and its detection loop', async () => {
    useInPageDetector()
    sessionReply(5)
    http.on('PUT /api/v1/scores/9/phase', { status: 500, body: { message: 'down' } })
    await open('/session/5')
    await until(() => media.openStreams().length === 1 && useAppStates().isPresenceEnabled)
    const analysed = () => visionRuntime.detectCalls
    await vi.advanceTimersByTimeAsync(1_000)
    expect(analysed()).toBeGreaterThan(0)

    await wrapper!.find('[data-test="celebrate"]').trigger('click')
    await until(() => toasts.some((t) => t.message === 'Could not enter the celebrate phase. Please try again.'))
    await until(() => media.openStreams().length === 0)
    expect(router.currentRoute.value.path).toBe('/session/5')
    const seen = analysed()
    await vi.advanceTimersByTimeAsync(3_000)
    expect(analysed()).toBe(seen)
  })

  it('leaving steps run by another window (Clear Cache in mini) take the page to the dashboard', async () => {
    sessionReply(5)
    await open('/session/5')
    await eventually(() => expect(native.callsOf('start_timer')).toHaveLength(1))
    await eventually(() => expect(native.store().get('active_session_id')).toBe('5'))
    await flushPromises()
    const mini = native.window('mini')
    for (const step of ['stop_timer', 'stop_pac_server', 'stop_mitm', 'disable_proxy']) await mini.invoke(step)
    await mini.invoke('plugin:store|delete', { path: 'store.json', key: 'active_session_id' })
    await eventually(() => expect(router.currentRoute.value.path).toBe('/main'))
    expect(native.callsOf('plugin:log|log').map((c) => c.args.message)).toContain('The session was left in another window; leaving the session page')
  })

  it('the attack-phase tour shows while fresh and never again after Finish', async () => {
    sessionReply(5)
    await open('/session/5')
    await eventually(() => expect(document.querySelector('[data-test="tour"]')).not.toBeNull())
    const next = () => (document.querySelector('[data-test="tour-next"]') as HTMLButtonElement)
    expect(document.querySelector('[data-test="tour-title"]')!.textContent).toBe('Presence Overview')
    expect(document.querySelector('[data-test="tour"] [data-test="tour-picture"]')!.getAttribute('aria-label')).toBe('The presence card')
    for (let i = 0; i < 3; i++) {
      next().click()
      await flushPromises()
    }
    expect(next().textContent).toBe('Finish')
    next().click()
    await eventually(() => expect(native.store().get('fresh')).toBe(false))
    expect(document.querySelector('[data-test="tour"]')).toBeNull()
  })

  it('a failed session read is logged and the page shows the plan', async () => {
    http.on('GET /api/v1/sessions/5', { status: 500, body: { message: 'down' } })
    await open('/session/5')
    expect(console.error).toHaveBeenCalledWith('[fetchSessionInfo] error:', expect.anything())
    expect(wrapper!.find('[data-test="phase-label"]').text()).toBe('Plan Phase')
    expect(realtime.joined).toEqual(['session.5'])
  })
})

describe('session page parts', () => {
  it('the overview card reveals the score 2 s after data arrives and feeds the mini window', async () => {
    const OverviewCard = (await import('@/components/session/OverviewCard.vue')).default
    vi.useRealTimers()
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] })
    const feeds: unknown[] = []
    native.window('mini')
    await native.window('mini').listen('presence-feed', (m) => feeds.push(m.payload))
    const presence = usePresenceStore()
    wrapper = mountWith(OverviewCard, { startTime: '9:00', endTime: '21:30' })
    expect(wrapper.find('[data-test="bar-placeholder"]').exists()).toBe(true)
    presence.data = [100, 50, null, null]
    presence.index = 1
    await flushPromises()
    expect(feeds.at(-1)).toEqual({ presence: 75, presenceData: [100, 50, null, null], presenceIndex: 1 })
    vi.advanceTimersByTime(1_999)
    await flushPromises()
    expect(wrapper.find('[data-test="bar-placeholder"]').exists()).toBe(true)
    vi.advanceTimersByTime(1)
    await flushPromises()
    expect(wrapper.find('[data-test="bar"]').exists()).toBe(true)
    expect(wrapper.find('[data-test="start"]').text()).toBe('9:00 AM')
    expect(wrapper.find('[data-test="end"]').text()).toBe('9:30 PM')
    presence.isSaving = true
    await flushPromises()
    expect(wrapper.find('[data-test="saving"]').attributes('title')).toBe('Saving Data')
  })

  it('skipping the breathing exercise saves the attack phase at once', async () => {
    const BreathingExercise = (await import('@/components/session/BreathingExercise.vue')).default
    wrapper = mountWith(BreathingExercise, { participationId: 9 })
    await wrapper.find('[data-test="skip"]').trigger('click')
    ;(document.querySelector('[data-action="skip-confirm"]') as HTMLButtonElement).click()
    await until(() => (wrapper!.emitted('done') ?? []).length === 1)
    expect(http.sent.find((r) => r.path === '/api/v1/scores/9/phase')!.body).toEqual({ phase: 'attack' })
  })

  it('a failed attack-phase save keeps the exercise', async () => {
    const BreathingExercise = (await import('@/components/session/BreathingExercise.vue')).default
    http.on('PUT /api/v1/scores/9/phase', { status: 500, body: { message: 'down' } })
    wrapper = mountWith(BreathingExercise, { participationId: 9 })
    await wrapper.find('[data-test="skip"]').trigger('click')
    ;(document.querySelector('[data-action="skip-confirm"]') as HTMLButtonElement).click()
    await until(() => http.sent.some((r) => r.path === '/api/v1/scores/9/phase'))
    await flushPromises()
    expect(wrapper.emitted('done')).toBeUndefined()
  })
})

describe('attack-phase cards', () => {
  const mountTasksCard = async (tasks: unknown[]) => {
    http.on('GET /api/v1/sessions/5/tasks', { body: { data: tasks } })
    const SessionTasksCard = (await import('@/components/session/SessionTasksCard.vue')).default
    wrapper = mountWith(SessionTasksCard, { sessionId: 5 })
    await until(() => wrapper!.findAll('[data-task]').length === tasks.length)
    return wrapper
  }
  const box = (id: number) => wrapper!.find(`[data-task="${id}"] [data-task-tick]`).element as HTMLInputElement

  it('offers delete only for tasks added here, remembers new ones and follows task_completed', async () => {
    localStorage.setItem('attack-phase-tasks-5', JSON.stringify([2]))
    http.on('POST /api/v1/tasks', { body: { data: { id: 7, context: 'New', is_completed: false } } })
    await mountTasksCard([{ id: 1, context: 'Old', is_completed: false }, { id: 2, context: 'Mine', is_completed: false }])
    const marks = () => wrapper!.findAll('[data-task]').map((r) => [r.attributes('data-task'), r.find('[data-lock]').exists(), r.find('[data-action="task-menu"]').exists()])
    expect(marks()).toEqual([['1', true, false], ['2', false, true]])
    expect(wrapper!.find('[data-task="1"] [data-lock]').attributes('title')).toBe('Task cannot be deleted')
    await wrapper!.find('[data-action="add-task-here"]').trigger('click')
    await wrapper!.find('[data-task-input]').setValue('New')
    await wrapper!.find('[data-action="save-task"]').trigger('click')
    await until(() => wrapper!.findAll('[data-task]').length === 3)
    expect(http.sent.find((r) => r.method === 'POST')!.body).toEqual({ context: 'New', session_id: 5 })
    expect(JSON.parse(localStorage.getItem('attack-phase-tasks-5')!)).toEqual([2, 7])
    expect(marks()[0]).toEqual(['7', false, true])
    expect(toasts.map((t) => t.message)).toContain('Task has been added.')
    native.nativeEmit('task_completed', { data: 1, is_completed: true })
    await flushPromises()
    expect(box(1).checked).toBe(true)
    expect(wrapper!.find('[data-task="1"]').classes()).toContain('struck')
  })

  it('a tick the backend accepts stays ticked and struck through; a refused one shows the list unchanged', async () => {
    http.on('PUT /api/v1/tasks/1', { body: { data: null } })
    http.on('PUT /api/v1/tasks/2', { status: 500, body: { message: 'down' } })
    await mountTasksCard([{ id: 1, context: 'Accepted', is_completed: false }, { id: 2, context: 'Refused', is_completed: false }])
    const { useSessionTaskStore } = await import('@/stores/sessionTaskStore')
    const stored = (id: number) => useSessionTaskStore().userTasks.find((t) => t.id === id)!.is_completed

    box(1).click()
    await until(() => http.sent.some((r) => r.path === '/api/v1/tasks/1'))
    await flushPromises()
    expect(http.sent.find((r) => r.path === '/api/v1/tasks/1')!.body).toEqual({ is_completed: true })
    expect([box(1).checked, stored(1)]).toEqual([true, true])
    expect(wrapper!.find('[data-task="1"]').classes()).toContain('struck')
    expect(toasts.map((t) => t.message)).toEqual(['Task has been updated.'])

    box(2).click()
    await until(() => http.sent.some((r) => r.path === '/api/v1/tasks/2'))
    for (let i = 0; i < 5; i++) await flushPromises()
    expect([box(2).checked, stored(2)]).toEqual([false, false])
    expect(wrapper!.find('[data-task="2"]').classes()).not.toContain('struck')
    expect(wrapper!.find('[data-task-count]').text()).toBe('Task 1 / 2')
    expect(toasts).toHaveLength(1)
    expect(box(2).disabled).toBe(false)
  })

  it('reactions in the celebrate phase are sent and stay lit', async () => {
    http.on('GET /api/v1/sessions/5/participants', { body: { data: [{ id: 3, name: 'Bo Li', phase: 'celebrate', is_finished: false, presence_score: 20 }] } })
    http.on('POST /api/v1/reaction/3', { body: { data: null } })
    const ParticipantsTab = (await import('@/components/session/ParticipantsTab.vue')).default
    const reactions = new Map()
    wrapper = mountWith(ParticipantsTab, { sessionId: 5, reactions })
    await until(() => wrapper!.findAll('[data-test="participant"]').length === 1)
    expect(wrapper.find('.initials').text()).toBe('BL')
    await wrapper.find('button[aria-label="fire"]').trigger('click')
    await until(() => http.sent.some((r) => r.path === '/api/v1/reaction/3'))
    expect(http.sent.find((r) => r.path === '/api/v1/reaction/3')!.body).toEqual({ reaction: 'fire' })
    expect([...reactions.get('3')]).toEqual(['fire'])
  })
})
