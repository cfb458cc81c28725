import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises } from '@vue/test-utils'
import { nextTick } from 'vue'
import { FakeNative } from './support/fakeNative'
import { mountWith, openPage, setUpPage, tearDownPage, unmountPage, type PageRig } from './support/pageRig'
import { toasts } from '@/composables/toast'
import { getTitleIconUrl } from '@/dashboard/artwork'
import { pageCount, pagerState, pageRequest } from '@/dashboard/pager'
import { FADE_MS, ROTATE_MS, useInsightRotation } from '@/dashboard/rotation'
import { badgeFor, greetingLine, initialsOf, levelTitleId, lockedTitleText, ordinal, rankLabel, titleUnit } from '@/dashboard/standing'
import { useAiStore } from '@/stores/aiStore'
import { useAppStates } from '@/stores/appStates'
import { useHistoryStore } from '@/stores/historyStore'
import { useUserStore } from '@/stores/userStore'
import DataPager from '@/components/ui/DataPager.vue'
import DataTable from '@/components/ui/DataTable.vue'
import FfsBadge from '@/components/dashboard/FfsBadge.vue'
import SessionHistory from '@/components/dashboard/SessionHistory.vue'
import TitleSelector from '@/components/dashboard/TitleSelector.vue'
import AchievementUnlockNotify from '@/components/achievements/AchievementUnlockNotify.vue'
import BadgeImage from '@/components/achievements/BadgeImage.vue'
import TitleMark from '@/components/ranking/TitleMark.vue'
import DashboardPage from '@/pages/DashboardPage.vue'
import { normalizeAchievement } from '@/achievements/catalogue'
import { useAchievementStore } from '@/stores/achievementStore'

let native: FakeNative
let http: PageRig['http']
let router: PageRig['router']

beforeEach(async () => {
  ;({ native, http, router } = setUpPage())
})
afterEach(tearDownPage)

describe('badge bands', () => {
  it.each([
    [0, 'Starter'],
    [1, 'Starter'],
    [12_800, 'Starter'],
    [12_800.5, 'Starter'],
    [12_801, 'Beginner'],
    ['54400', 'Beginner'],
    [54_401, 'Proficient'],
    [129_601, 'Distinguished'],
    [249_600, 'Distinguished'],
    [249_601, 'Master'],
    [5_000_000, 'Master'],
    [-5, 'Starter'],
    ['abc', 'Starter'],
    [undefined, 'Starter'],
    [null, 'Starter'],
  ] as const)('%s points give %s', (points, badge) => {
    expect(badgeFor(points)).toBe(badge)
  })

  it('draws the image of its band, never Emergent', () => {
    const img = mountWith(FfsBadge, { ffs: '249601' }).find('img')
    expect(img.attributes('data-badge')).toBe('Master')
    expect(img.attributes('src')).toMatch(/^data:image\/svg\+xml/)
  })
})

describe('greeting by the local hour', () => {
  it.each([
    [0, 0, 'Good morning, Ada!'],
    [11, 59, 'Good morning, Ada!'],
    [12, 0, 'Good afternoon, Ada!'],
    [17, 59, 'Good afternoon, Ada!'],
    [18, 0, 'Good evening, Ada!'],
    [23, 59, 'Good evening, Ada!'],
  ])('%i:%i', (hour, minute, text) => {
    expect(greetingLine(new Date(2026, 11, 16, hour, minute), 'Ada')).toBe(text)
  })
})

describe('ordinals and the rank pill', () => {
  it.each([
    [1, '1st'],
    [2, '2nd'],
    [3, '3rd'],
    [4, '4th'],
    [11, '11th'],
    [12, '12th'],
    [13, '13th'],
    [21, '21st'],
    [22, '22nd'],
    [101, '101st'],
    [111, '111th'],
    [112, '112th'],
  ])('%i is %s', (n, text) => {
    expect(ordinal(n)).toBe(text)
    expect(rankLabel(n)).toBe(text)
  })

  it.each([[0], [null], [undefined], ['']])('rank %s reads Unranked', (rank) => {
    expect(rankLabel(rank)).toBe('Unranked')
  })
})

describe('titles', () => {
  it.each([
    ['title-session-rookie', 'sessions'],
    ['title-dedicated', 'sessions'],
    ['title-power-user', 'sessions'],
    ['title-deep-work-sprinter', 'sessions'],
    ['title-marathoner', 'sessions'],
    ['title-task-slayer', 'tasks'],
    ['title-executioner', 'tasks'],
    ['title-productivity-ace', 'tasks'],
    ['title-completionist', '%'],
    ['title-on-a-roll', 'days'],
    ['title-iron-discipline', 'days'],
  ])('%s counts in %s', (id, unit) => {
    expect(titleUnit(id)).toBe(unit)
  })

  it('a locked title without description reads its target and unit', () => {
    expect(lockedTitleText({ id: 'title-task-slayer', description: '', target: 50 })).toBe('50 tasks')
    expect(lockedTitleText({ id: 'title-completionist', target: 80 })).toBe('80 %')
    expect(lockedTitleText({ id: 'title-task-slayer', description: 'Finish 50 tasks', target: 50 })).toBe('Finish 50 tasks')
  })

  it('maps the level title to its icon; greenie and rookie share one; unknown ids have none', () => {
    expect(levelTitleId('Deep Work Sprinter')).toBe('title-deep-work-sprinter')
    expect(getTitleIconUrl(levelTitleId('Deep Work Sprinter'))).toBeDefined()
    expect(getTitleIconUrl('title-greenie')).toBe(getTitleIconUrl('title-session-rookie'))
    expect(getTitleIconUrl('title-nobody')).toBeUndefined()
    expect(getTitleIconUrl('constructor')).toBeUndefined()
  })

  it.each([
    ['Ada Lovelace King', 'AK'],
    ['ada', 'A'],
    ['  grace   hopper ', 'GH'],
    ['', ''],
  ])('initials of %j are %j', (name, initials) => {
    expect(initialsOf(name)).toBe(initials)
  })
})

describe('insight rotation', () => {
  it('one insight: no rotation', () => {
    vi.useFakeTimers()
    const rotation = useInsightRotation()
    rotation.restart(1)
    vi.advanceTimersByTime(ROTATE_MS * 3)
    expect(rotation.index.value).toBe(0)
    expect(rotation.fading.value).toBe(false)
  })

  it('three insights rotate every five seconds in order and start again after the last', () => {
    vi.useFakeTimers()
    const rotation = useInsightRotation()
    rotation.restart(3)
    const seen: number[] = []
    for (let n = 0; n < 4; n++) {
      vi.advanceTimersByTime(n === 0 ? ROTATE_MS : ROTATE_MS - FADE_MS)
      expect(rotation.fading.value).toBe(true)
      vi.advanceTimersByTime(FADE_MS)
      expect(rotation.fading.value).toBe(false)
      seen.push(rotation.index.value)
    }
    expect(seen).toEqual([1, 2, 0, 1])
  })

  it('a click on a dot fades to that insight; stop ends the rotation', () => {
    vi.useFakeTimers()
    const rotation = useInsightRotation()
    rotation.restart(3)
    rotation.show(2)
    expect(rotation.fading.value).toBe(true)
    vi.advanceTimersByTime(FADE_MS)
    expect(rotation.index.value).toBe(2)
    rotation.stop()
    vi.advanceTimersByTime(ROTATE_MS * 2)
    expect(rotation.index.value).toBe(2)
  })

  it('the page rotates the coach insights and clears the timer on leaving', async () => {
    vi.useFakeTimers()
    http.on('GET /api/v1/history', { body: { data: [], meta: { pagination: { current_page: 1, total: 0 } } } })
    const ai = useAiStore()
    ai.aiEnabled = true
    ai.insights = [{ text: 'First' }, { text: 'Second' }, { text: 'Third' }] as never
    const page = mountWith(DashboardPage)
    await flushPromises()
    expect(page.find('[data-insight-text]').text()).toBe('First')
    expect(page.findAll('[data-insight-dot]')).toHaveLength(3)
    vi.advanceTimersByTime(ROTATE_MS + FADE_MS)
    await nextTick()
    expect(page.find('[data-insight-text]').text()).toBe('Second')
    unmountPage()
    expect(vi.getTimerCount()).toBe(0)
  })
})

describe('pager', () => {
  it.each([
    // page, size, total, text, [first, previous, next, last]
    [1, 3, 7, 'Page 1 of 3', [false, false, true, true]],
    [2, 3, 7, 'Page 2 of 3', [true, true, true, true]],
    [3, 3, 7, 'Page 3 of 3', [true, true, false, false]],
    [1, 3, 0, 'Page 1 of 1', [false, false, false, false]],
    [1, 10, 10, 'Page 1 of 1', [false, false, false, false]],
    [1, 10, 11, 'Page 1 of 2', [false, false, true, true]],
  ] as const)('page %i, size %i, %i rows: %s', (page, size, total, text, buttons) => {
    const state = pagerState(page, size, total)
    expect(state.text).toBe(text)
    expect([state.first, state.previous, state.next, state.last]).toEqual(buttons)
  })

  it('refuses pages outside 1 … N', () => {
    expect(pageCount(7, 3)).toBe(3)
    expect(pageRequest(0, 3, 7)).toBeUndefined()
    expect(pageRequest(4, 3, 7)).toBeUndefined()
    expect(pageRequest(3, 3, 7)).toBe(3)
  })

  it('the pager emits the next and last page; the table passes it on and shows No data found when empty', async () => {
    const pager = mountWith(DataPager, { currentPage: 1, pageSize: 3, totalItems: 7 })
    await pager.find('[data-page="next"]').trigger('click')
    await pager.find('[data-page="last"]').trigger('click')
    await pager.find('[data-page="first"]').trigger('click')
    expect(pager.emitted('update:currentPage')).toEqual([[2], [3]])
    pager.unmount()

    const table = mountWith(DataTable, { columns: [{ field: 'a', label: 'A' }, { field: 'b', label: 'B' }], data: [], totalItems: 0, pageSize: 3 })
    expect(table.find('[data-empty]').text()).toBe('No data found')
    expect(table.find('[data-empty]').attributes('colspan')).toBe('2')
    expect(table.find('[data-pager-text]').text()).toBe('Page 1 of 1')
  })
})

describe('session history', () => {
  const row = (n: number) => ({ participant_id: n, date: 'Dec 16, 2026', type: 'drop-in', duration: '60 minutes', ffs: 12, presence: 80, presence_data: [80, 80], joined_at: '9:00 AM', time_end: '10:00 AM' })

  it('reads page 1 with three rows, and the chosen page on a page change', async () => {
    http.on(
      'GET /api/v1/history',
      { body: { data: [row(1), row(2), row(3)], meta: { pagination: { current_page: 1, total: 7 } } } },
      { body: { data: [row(7)], meta: { pagination: { current_page: 3, total: 7 } } } },
    )
    const view = mountWith(SessionHistory)
    await flushPromises()
    expect(http.sent.map((r) => r.query)).toEqual(['?page=1&per_page=3'])
    expect(view.findAll('[data-row]')).toHaveLength(3)
    expect(view.find('[data-pager-text]').text()).toBe('Page 1 of 3')
    await view.find('[data-page="last"]').trigger('click')
    await flushPromises()
    expect(http.sent.map((r) => r.query)).toEqual(['?page=1&per_page=3', '?page=3&per_page=3'])
    expect(view.find('[data-pager-text]').text()).toBe('Page 3 of 3')
    expect(view.find('[data-page="next"]').attributes('disabled')).toBeDefined()
    expect(view.find('[data-page="last"]').attributes('disabled')).toBeDefined()
    expect(useHistoryStore().histories).toHaveLength(1)
  })

  it('keeps the placeholder when the read fails', async () => {
    http.on('GET /api/v1/history', { status: 500, body: { message: 'down' } })
    const view = mountWith(SessionHistory)
    await flushPromises()
    expect(view.find('[data-history-loading]').exists()).toBe(true)
    expect(view.find('[data-table]').exists()).toBe(false)
  })

  it('opens the participation summary of a row', async () => {
    http.on('GET /api/v1/history', { body: { data: [row(41)], meta: { pagination: { current_page: 1, total: 1 } } } })
    http.on('GET /api/v1/scores/41/data', { body: { data: { session: { name: 'Deep work', time_end: '10:00 AM' }, tasks: [], presence_score: 77, presence_data: [70, 80], joined_at: '9:00 AM' } } })
    const view = mountWith(SessionHistory)
    await flushPromises()
    await view.find('[data-action="open-summary"]').trigger('click')
    await flushPromises()
    expect(document.body.querySelector('[data-presence-score]')?.textContent).toBe('77%')
    expect(document.body.querySelector('[data-no-tasks]')?.textContent).toBe('No tasks found within this session')
  })
})

describe('dashboard page', () => {
  it('greets after the ranking read, shows the standing and asks the coach with the stats', async () => {
    vi.useFakeTimers({ toFake: ['Date'] })
    vi.setSystemTime(new Date(2026, 11, 16, 12, 0))
    useAppStates().organization = { id: 3, name: 'Org' } as never
    useAppStates().user = { name: 'Ada Lovelace', given_name: 'Ada' }
    useUserStore().tnwUserMeta = { stats: { sessions: 4 } }
    useAiStore().aiEnabled = true
    native.handle('ai_generate_insights', () => [{ text: 'Keep going' }])
    http.on('GET /api/v1/user/ranking', { body: { data: { ffs: 12801, rank: 112, level: { title: 'Deep Work Sprinter', rank: 'II', progress: 40 } } } })
    http.on('GET /api/v1/user/titles', { body: { data: { titles: [], equipped_title: null } } })
    http.on('GET /api/v1/ranking/achievement_earned', { body: { data: { achievement_earned: 6 } } })
    http.on('GET /api/v1/history', { body: { data: [], meta: { pagination: { current_page: 1, total: 0 } } } })
    const page = mountWith(DashboardPage)
    await flushPromises()
    expect(page.find('[data-greeting]').text()).toBe('Good afternoon, Ada!')
    expect(page.find('[data-rank]').text()).toBe('112th')
    expect(page.find('[data-points]').text()).toBe('12801 FFS')
    expect(page.find('[data-badge]').attributes('data-badge')).toBe('Beginner')
    expect(page.find('[data-user-title]').text()).toBe('Deep Work Sprinter')
    expect(page.find('[data-position]').text()).toBe('Team Member')
    expect(page.find('[data-initials]').text()).toBe('AL')
    expect(page.find('[data-achievements]').text()).toBe('6 Earned')
    expect(page.find('[data-insight-text]').text()).toBe('Keep going')
    expect(page.find('[data-insight-dot]').exists()).toBe(false)
    expect(native.calls.filter((c) => c.cmd === 'ai_generate_insights').map((c) => c.args)).toEqual([{ userStats: { sessions: 4 } }])
    expect(page.find('[data-pager-text]').text()).toBe('Page 1 of 1')
  })

  it("the user's picture and name are one button to the account page", async () => {
    useAppStates().organization = { id: 3, name: 'Org' } as never
    useAppStates().user = { name: 'Ada Lovelace', given_name: 'Ada', family_name: 'Lovelace' }
    http.on('GET /api/v1/user/ranking', { body: { data: { ffs: 10 } } })
    http.on('GET /api/v1/user/titles', { body: { data: { titles: [] } } })
    http.on('GET /api/v1/ranking/achievement_earned', { body: { data: {} } })
    http.on('GET /api/v1/history', { body: { data: [], meta: {} } })
    const page = await openPage('/main')
    await flushPromises()
    const profile = page.find('[data-stats] button[data-action="account"]')
    expect(profile.find('[data-initials]').text()).toBe('AL')
    expect(profile.find('[data-user-name]').text()).toBe('Ada Lovelace')
    // The account page's code loads on the way (on a busy machine, compiling it takes seconds):
    // the navigation ends once it has.
    const arrived = new Promise<void>((resolve) => {
      const stop = router.afterEach((to) => {
        if (to.path !== '/account') return
        stop()
        resolve()
      })
    })
    await profile.trigger('click')
    await arrived
    await flushPromises()
    expect(page.find('[data-page="account"]').exists()).toBe(true)
    expect(router.currentRoute.value.path).toBe('/account')
    expect(page.find('[data-header-name]').text()).toBe('Ada Lovelace')
  })

  it('the Achievements tab shows the badge categories with what the backend has unlocked', async () => {
    useAppStates().organization = { id: 3, name: 'Org' } as never
    http.on('GET /api/v1/user/ranking', { body: { data: { ffs: 10 } } })
    http.on('GET /api/v1/user/titles', { body: { data: { titles: [] } } })
    http.on('GET /api/v1/ranking/achievement_earned', { body: { data: { achievement_earned: 1 } } })
    http.on('GET /api/v1/history', { body: { data: [], meta: {} } })
    http.on('GET /api/v1/user/achievements', {
      body: { data: { achievements: [{ id: 'att-10', category: 'attendance', is_unlocked: true, has_badge: true, badge_tier: 1, badge_name: 'Committed' }] } },
    })
    const page = mountWith(DashboardPage)
    await flushPromises()
    expect(http.sent.some((r) => r.path === '/api/v1/user/achievements')).toBe(false)
    await page.find('[data-tab="achievements"]').trigger('click')
    await flushPromises()
    expect(page.find('[data-history]').exists()).toBe(false)
    const attendance = page.find('[data-achievements-tab] [data-card="attendance"]')
    expect(attendance.find('[data-count]').text()).toBe('1 / 5')
    expect(attendance.find('[data-latest]').text()).toBe('Committed')
  })

  it('keeps the greeting hidden and asks no insights when the ranking read fails', async () => {
    useAppStates().organization = { id: 3, name: 'Org' } as never
    useAiStore().aiEnabled = true
    native.handle('ai_generate_insights', () => [])
    http.on('GET /api/v1/user/ranking', { status: 500, body: {} })
    http.on('GET /api/v1/user/titles', { body: { data: { titles: [] } } })
    http.on('GET /api/v1/ranking/achievement_earned', { body: { data: {} } })
    http.on('GET /api/v1/history', { body: { data: [], meta: {} } })
    const page = mountWith(DashboardPage)
    await flushPromises()
    expect(page.find('[data-greeting]').exists()).toBe(false)
    expect(native.calls.some((c) => c.cmd === 'ai_generate_insights')).toBe(false)
  })
})

describe('title selector', () => {
  const titles = [
    { id: 'title-committed', title: 'Committed', description: 'Ten sessions', unlocked: true, target: 10, progress: 10 },
    { id: 'title-task-slayer', title: 'Task Slayer', description: '', unlocked: false, target: 50, progress: 20 },
  ]

  it('equips an unlocked title with its toast; locked ones are not clickable; remove toasts its failure', async () => {
    http.on('GET /api/v1/user/titles', { body: { data: { titles, equipped_title: null } } })
    http.on('PUT /api/v1/user/titles', { body: {} })
    http.on('DELETE /api/v1/user/titles', { status: 500, body: {} })
    const selector = mountWith(TitleSelector)
    ;(selector.vm as unknown as { show: () => Promise<void> }).show()
    await flushPromises()
    const locked = document.body.querySelector<HTMLButtonElement>('[data-title-id="title-task-slayer"]')!
    expect(locked.disabled).toBe(true)
    expect(locked.querySelector('[data-locked-text]')?.textContent).toBe('50 tasks')
    expect(locked.querySelector('[data-progress]')?.textContent).toBe('20/50')
    document.body.querySelector<HTMLButtonElement>('[data-title-id="title-committed"]')!.click()
    await flushPromises()
    expect(http.sent.filter((r) => r.method === 'PUT').map((r) => r.body)).toEqual([{ title_id: 'title-committed' }])
    expect(toasts.map((t) => [t.kind, t.message])).toEqual([['success', 'Title equipped!']])
    expect(useUserStore().equippedTitle?.id).toBe('title-committed')
    document.body.querySelector<HTMLButtonElement>('[data-action="remove-title"]')!.click()
    await flushPromises()
    expect(toasts.map((t) => t.message)).toEqual(['Title equipped!', 'Failed to remove title.'])
    expect(useUserStore().equippedTitle?.id).toBe('title-committed')
  })
})

describe('one title icon and one badge image wherever they are shown', () => {
  const srcOf = (el: Element | null | undefined) => el?.getAttribute('src') ?? null

  /** The picture the unlock notice shows for one announcement. */
  async function unlockPicture(announcement: Record<string, unknown>) {
    const notice = mountWith(AchievementUnlockNotify)
    const store = useAchievementStore()
    store.setUnlockNotifyRef(notice.vm as never)
    store.queueUnlock(announcement as never)
    await flushPromises()
    const src = srcOf(notice.find('[data-unlock-image]').element)
    store.setUnlockNotifyRef(null)
    notice.unmount()
    return src
  }

  function achievementPicture(raw: Record<string, unknown>) {
    const picture = mountWith(BadgeImage, { achievement: normalizeAchievement({ is_unlocked: true, has_badge: true, ...raw }) })
    const src = srcOf(picture.find('[data-badge-image]').element)
    picture.unmount()
    return src
  }

  it('a title: the dashboard, the title dialog, the leaderboard, the achievements and the unlock notice', async () => {
    const committed = { id: 'title-committed', title: 'Committed', description: 'Ten sessions', unlocked: true, target: 10, progress: 10 }
    useAppStates().organization = { id: 3, name: 'Org' } as never
    useAppStates().user = { name: 'Ada Lovelace', given_name: 'Ada' }
    http.on('GET /api/v1/user/ranking', { body: { data: { ffs: 12801, level: { title: 'Committed', rank: 3, progress: 10 } } } })
    http.on('GET /api/v1/user/titles', { body: { data: { titles: [committed], equipped_title: null } } })
    http.on('GET /api/v1/ranking/achievement_earned', { body: { data: { achievement_earned: 1 } } })
    http.on('GET /api/v1/history', { body: { data: [], meta: {} } })
    const page = mountWith(DashboardPage)
    await flushPromises()
    const shown: Record<string, string | null> = { dashboard: srcOf(page.find('[data-user-title] img').element) }
    page.unmount()

    const selector = mountWith(TitleSelector)
    ;(selector.vm as unknown as { show: () => Promise<void> }).show()
    await flushPromises()
    shown.titleDialog = srcOf(document.body.querySelector('[data-title-id="title-committed"] img'))
    selector.unmount()

    const mark = mountWith(TitleMark, { entry: { equipped_title: 'Committed', equipped_title_id: 'title-committed' } })
    shown.leaderboard = srcOf(mark.find('img').element)
    mark.unmount()

    shown.achievement = achievementPicture({ id: 'title-committed', category: 'title', badge_tier: 1 })
    shown.unlockNotice = await unlockPicture({ id: 'title-committed', title: 'Committed', category: 'title', has_badge: true, badge_tier: 1 })

    expect(shown.dashboard).toBe(getTitleIconUrl('title-committed'))
    for (const [where, src] of Object.entries(shown)) expect(src, where).toBe(shown.dashboard)
  })

  it.each([
    [1, 'Starter', 1],
    [12_801, 'Beginner', 2],
    [54_401, 'Proficient', 4],
    [129_601, 'Distinguished', 5],
    [249_601, 'Master', 6],
    [249_601, 'Master', 7],
  ] as const)('%i points (%s) and rank tier %i show one badge image', async (ffs, name, tier) => {
    const badge = mountWith(FfsBadge, { ffs })
    expect(badge.find('img').attributes('data-badge')).toBe(name)
    const image = badge.find('img').attributes('src')
    badge.unmount()
    expect(achievementPicture({ id: `rank-${tier}`, category: 'rank', badge_tier: tier })).toBe(image)
    expect(await unlockPicture({ id: `rank-${tier}`, title: name, category: 'rank', has_badge: true, badge_tier: tier })).toBe(image)
  })
})
