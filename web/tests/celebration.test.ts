import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, type VueWrapper } from '@vue/test-utils'
import type { Router } from 'vue-router'
import type { FakeNative } from './support/fakeNative'
import type { FakeRealtime } from './support/fakeRealtime'
import { openPage, setUpPage, tearDownPage, until, type PageRig } from './support/pageRig'
import { toasts } from '@/composables/toast'
import { celebrationMessage, COMPLETE_FAILED, NO_TASK_MESSAGE, reactionText, reactionX, truncateWords } from '@/celebration/message'
import { useAppStates } from '@/stores/appStates'
import { useSessionStore } from '@/stores/sessionStore'
import { useUserStore } from '@/stores/userStore'

describe('celebration message', () => {
  // completed, committed, presence, sound
  const CASES: [number, number, number, string][] = [
    [0, 5, 95, 'celebrate_0_0.wav'],
    [0, 0, 10, 'celebrate_0_0.wav'],
    [1, 4, 40, 'celebrate_0_40_1_3.wav'],
    [1, 3, 40, 'celebrate_0_40_2_3.wav'], // 0.333… is above 0.33
    [33, 100, 0, 'celebrate_0_40_1_3.wav'],
    [2, 3, 40.5, 'celebrate_40_70_3_3.wav'], // 0.666… is above 0.66
    [66, 100, 70, 'celebrate_40_70_2_3.wav'],
    [1, 2, 70.01, 'celebrate_70_100_2_3.wav'],
    [3, 3, 100, 'celebrate_70_100_3_3.wav'],
    [2, 0, 50, 'celebrate_40_70_3_3.wav'], // nothing committed: all done
    [1, 10, 71, 'celebrate_70_100_1_3.wav'],
  ]
  it.each(CASES)('%s of %s tasks at presence %s plays %s', (completed, committed, presence, sound) => {
    expect(celebrationMessage(completed, committed, presence).sound).toBe(sound)
  })

  it('pairs each sound with its text', () => {
    expect(celebrationMessage(0, 5, 100)).toEqual(NO_TASK_MESSAGE)
    expect(celebrationMessage(1, 4, 10).text).toBe(
      'Today is feedback, not a setback. You showed up and got started — that’s already progress. Every small step forward counts toward building consistency.',
    )
    expect(celebrationMessage(3, 3, 80).text.startsWith('Outstanding session!')).toBe(true)
    expect(celebrationMessage(1, 10, 80).text).toContain('sets the stage up tomorrow’s success.')
  })
})

describe('text cut to words', () => {
  it.each([
    ['one two three', 10, 'one two three'],
    ['a b c d e f g h i j', 10, 'a b c d e f g h i j'],
    ['a b c d e f g h i j k', 10, 'a b c d e f g h i j…'],
    ['  spaced   words  here ', 2, 'spaced words…'],
  ])('%j at %s words', (text, words, cut) => {
    expect(truncateWords(text, words)).toBe(cut)
  })

  it('reaction names and positions', () => {
    expect(['heart', 'like', 'fire', 'clap'].map(reactionText)).toEqual(['❤️', '👍', '🔥', 'clap'])
    expect([0, 0.5, 0.99999].map((r) => reactionX(() => r))).toEqual([5, 40, 74])
  })
})

const STOPS = ['stop_pac_server', 'stop_mitm', 'disable_proxy', 'stop_presence_detector']
let native: FakeNative
let http: PageRig['http']
let router: Router
let wrapper: VueWrapper | undefined
let played: string[]
let realtime: FakeRealtime

const SUMMARY = {
  task_completed: 2,
  task_committed: 3,
  presence_score: 82,
  target_score: 7,
  points: 40,
  tasks: [
    { id: 1, context: 'Write the intro', is_completed: true },
    { id: 2, context: 'Review', is_completed: false },
  ],
}

async function open() {
  wrapper = await openPage('/session/celebrate/9')
  await until(() => !wrapper!.find('[data-test="celebration-loading"]').exists())
  await flushPromises()
}

beforeAll(async () => {
  await import('@/pages/CelebrationPage.vue')
  await import('@/pages/LobbyPage.vue')
}, 60_000)

beforeEach(() => {
  const rig = setUpPage({ realtime: true, settleTurns: 10 })
  ;({ native, http, router } = rig)
  realtime = rig.realtime!
  for (const cmd of STOPS) native.handle(cmd, () => null)
  http.on('GET /api/v1/scores/9/summary', { body: { data: SUMMARY } })
  for (const route of ['PUT /api/v1/scores/9/complete', 'PUT /api/v1/scores/9/actual', 'PUT /api/v1/scores/9/data']) http.on(route, { body: { data: null } })
  useUserStore().tnwUId = 77
  played = []
  vi.stubGlobal(
    'Audio',
    class extends EventTarget {
      currentTime = 0
      preload = ''
      paused = true
      ended = false
      constructor(public src: string) {
        super()
      }
      play() {
        played.push(this.src)
        this.paused = false
        return Promise.resolve()
      }
      pause() {}
      removeAttribute() {}
      load() {}
    },
  )
})
afterEach(async () => {
  wrapper = undefined
  await tearDownPage()
})

const puts = () => http.sent.filter((r) => r.method === 'PUT').map((r) => [r.path, r.body])

describe('celebration page', () => {
  it('shows the summary, plays its sound once, stops blocking in order and moves toasts up', async () => {
    await open()
    expect(played).toEqual(['/sounds/celebrate_70_100_3_3.wav'])
    expect(native.calls.map((c) => c.cmd).filter((c) => STOPS.includes(c))).toEqual(['stop_pac_server', 'stop_mitm', 'disable_proxy'])
    expect(useAppStates().toasterPosition).toBe('top-right')
    const text = wrapper!.find('[data-test="celebration-text"]')
    expect(text.text()).toBe('Outstanding session! You showed up with full focus and energy…')
    await text.trigger('keydown', { key: 'Enter' })
    expect(text.text()).toBe(celebrationMessage(3, 3, 100).text)
    await text.trigger('click')
    expect(text.text().endsWith('energy…')).toBe(true)
    expect(wrapper!.find('[data-test="points"]').text()).toBe('+40 points!')
    expect(wrapper!.find('[data-test="points-text"]').text()).toBe("You've earn 40 points for finishing all your tasks with presence score of 82")
    expect(wrapper!.find('[data-test="actual-value"]').text()).toBe('You actual rate : 8')
    expect(wrapper!.find('[data-test="target"]').text()).toBe('You expected focus & Flow score was : 7')
    const boxes = wrapper!.findAll('[data-test="celebration-tasks"] [data-task-tick]')
    expect(boxes.map((b) => [(b.element as HTMLInputElement).checked, b.attributes('aria-readonly')])).toEqual([
      [true, 'true'],
      [false, 'true'],
    ])
    expect(wrapper!.find('[data-test="celebration-tasks"] [data-task-count]').text()).toBe('Task 1 / 2')
    expect(wrapper!.find('[data-confetti]').exists()).toBe(true)
  })

  it('with a failing summary shows the no-task message and plays nothing', async () => {
    http.on('GET /api/v1/scores/9/summary', { status: 500, body: { message: 'down' } })
    await open()
    expect(played).toEqual([])
    expect(wrapper!.find('[data-test="celebration-text"]').text()).toBe(truncateWords(NO_TASK_MESSAGE.text, 10))
    expect(wrapper!.find('[data-test="points"]').text()).toBe('+0 points!')
  })

  it('Complete Session sends complete, actual and data in order, returns to the lobby and stops presence', async () => {
    native.store().set('presences', [
      { pSessionId: '8', presence: [1], attackIndex: 0, celebrateIndex: null },
      { pSessionId: '9', presence: [50, null], attackIndex: 1, celebrateIndex: 1 },
    ])
    const sessionStore = useSessionStore()
    sessionStore.state = 2
    await open()
    await wrapper!.find('[data-test="actual-slider"] input').setValue('9.5')
    await wrapper!.find('[data-test="complete-session"]').trigger('click')
    await until(() => router.currentRoute.value.path === '/lobby')
    await flushPromises()
    expect(puts()).toEqual([
      ['/api/v1/scores/9/complete', undefined],
      ['/api/v1/scores/9/actual', { score: 9.5 }],
      ['/api/v1/scores/9/data', { data: { pSessionId: '9', presence: [50, null], attackIndex: 1, celebrateIndex: 1 } }],
    ])
    expect(sessionStore.state).toBe(0)
    expect(native.callsOf('stop_presence_detector')).toHaveLength(1)
    expect(useAppStates().toasterPosition).toBe('bottom-right')
    expect(realtime.handlers('celebrate.user.77', 'reaction.received')).toEqual([])
  })

  it('without a presence record still completes and sends the actual score', async () => {
    await open()
    await wrapper!.find('[data-test="complete-session"]').trigger('click')
    await until(() => router.currentRoute.value.path === '/lobby')
    expect(puts().map(([path]) => path)).toEqual(['/api/v1/scores/9/complete', '/api/v1/scores/9/actual'])
  })

  it('a failing call stops the sequence and the page stays', async () => {
    http.on('PUT /api/v1/scores/9/actual', { status: 500, body: { message: 'no' } })
    native.store().set('presences', [{ pSessionId: 9, presence: [], attackIndex: 0, celebrateIndex: null }])
    await open()
    await wrapper!.find('[data-test="complete-session"]').trigger('click')
    await until(() => toasts.length > 0)
    expect(puts().map(([path]) => path)).toEqual(['/api/v1/scores/9/complete', '/api/v1/scores/9/actual'])
    expect(router.currentRoute.value.path).toBe('/session/celebrate/9')
    expect(toasts.map((t) => t.message)).toEqual([COMPLETE_FAILED])
  })

  it('floats each reaction in and removes it after 3 s', async () => {
    await open()
    vi.useFakeTimers()
    vi.spyOn(Math, 'random').mockReturnValue(0.5)
    expect(realtime.deliver('celebrate.user.77', 'reaction.received', { reaction: 'fire', avatar: '', initial: 'B' })).toBe(1)
    await flushPromises()
    let notices = wrapper!.findAll('[data-test="reaction"]')
    expect(notices.map((n) => [n.text(), n.attributes('style')])).toEqual([['B🔥', 'left: 40%;']])
    vi.advanceTimersByTime(50)
    await flushPromises()
    expect(notices[0]!.classes()).toContain('visible')
    vi.advanceTimersByTime(2_940)
    await flushPromises()
    expect(wrapper!.findAll('[data-test="reaction"]')).toHaveLength(1)
    vi.advanceTimersByTime(20)
    await flushPromises()
    notices = wrapper!.findAll('[data-test="reaction"]')
    expect(notices).toHaveLength(0)
  })
})
