import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import { mountWith, setUpPage, tearDownPage, type PageRig } from './support/pageRig'
import { configure } from '@/config'
import { useAppStates } from '@/stores/appStates'
import { podiumOrderOf, useRankingStore, type RankingEntry } from '@/stores/rankingStore'
import { changeMark, initials, popoverPosition, stackedBarWidth, tableHeading, tableRows } from '@/ranking/marks'
import ProfilePopover from '@/components/ranking/ProfilePopover.vue'

let http: PageRig['http']
let router: PageRig['router']
let RankingPage: unknown

beforeAll(async () => {
  RankingPage = (await import('@/pages/RankingPage.vue')).default
}, 60_000)
beforeEach(() => {
  ;({ http, router } = setUpPage())
  configure({ pelloryApi: 'http://127.0.0.1:10' })
})
afterEach(tearDownPage)

const entry = (rank: number, fields: Partial<RankingEntry> = {}): RankingEntry => ({
  user_id: 100 + rank,
  name: `Member ${rank} Person`,
  rank,
  count: 50 - rank,
  position: `Role ${rank}`,
  ...fields,
})
const entries = (n: number) => Array.from({ length: n }, (_, i) => entry(i + 1))
const reply = (list: RankingEntry[], pagination: Record<string, number> = {}, meta: Record<string, unknown> = {}) => ({
  body: { data: list, meta: { pagination: { current_page: 1, last_page: 1, per_page: 10, total: list.length, ...pagination }, ...meta } },
})

async function mountPage() {
  await router.push('/ranking')
  const w = mountWith(RankingPage)
  await flushPromises()
  await flushPromises()
  return w
}

describe('rankingStore', () => {
  it('fetch sends the query and reads entries, pagination and the own entry in their alternative places', async () => {
    const store = useRankingStore()
    http.on('GET /api/v1/ranking', { body: { data: { data: entries(2) }, pagination: { current_page: 1, last_page: 4, per_page: 8, total: 30 }, meta: { user_ranking: entry(9) } } })
    await store.fetch('tasks', 'month', 1, 5, '2026-03')
    expect(http.sent[0]!.query).toBe('?type=tasks&period=month&page=1&org_id=5&date=2026-03')
    expect(store.rankings.map((e) => e.rank)).toEqual([1, 2])
    expect(store.pagination).toEqual({ current_page: 1, last_page: 4, per_page: 8, total: 30 })
    expect(store.meta).toEqual(store.pagination)
    expect(store.myRankEntry?.rank).toBe(9)
    expect([store.activeFilter, store.activePeriod]).toEqual(['tasks', 'month'])
    expect(store.isLoading).toBe(false)
  })

  it('keeps the top three of page 1 for later pages, and the entries when a request fails', async () => {
    const store = useRankingStore()
    http.on('GET /api/v1/ranking', reply(entries(10), { per_page: 10, total: 14, last_page: 2 }, { ranking: entry(4) }))
    await store.fetch()
    expect(http.sent[0]!.query).toBe('?type=sessions&period=all_time&page=1')
    expect(store.rest.map((e) => e.rank)).toEqual([4, 5, 6, 7, 8, 9, 10])
    http.on('GET /api/v1/ranking', reply([entry(11), entry(12)], { current_page: 2, per_page: 10, total: 14, last_page: 2 }))
    await store.fetch(undefined, undefined, 2)
    expect(store.top3.map((e) => e.rank)).toEqual([1, 2, 3])
    expect(store.rest.map((e) => e.rank)).toEqual([11, 12])
    expect(store.myRankEntry).toBeNull()
    http.on('GET /api/v1/ranking', { status: 500, body: {} })
    await expect(store.fetch(undefined, undefined, 1)).rejects.toEqual({})
    expect(store.rankings.map((e) => e.rank)).toEqual([11, 12])
    expect(store.isLoading).toBe(false)
  })

  it('a ranking without entries has no top three, after one that had them', async () => {
    const store = useRankingStore()
    http.on('GET /api/v1/ranking', reply(entries(5), { per_page: 8, total: 5 }), reply([], { per_page: 8, total: 0 }))
    await store.fetch('sessions', 'all_time', 1)
    expect(store.top3.map((e) => e.rank)).toEqual([1, 2, 3])
    await store.fetch('sessions', 'month', 1, undefined, '2026-01')
    expect(store.top3).toEqual([])
    expect(store.podiumOrder).toEqual([])
    expect(store.rest).toEqual([])
  })

  it('fetchAchievementEarned reads the count, 0 when missing', async () => {
    const store = useRankingStore()
    http.on('GET /api/v1/ranking/achievement_earned', { body: { data: { achievement_earned: 7 } } }, { body: { data: {} } })
    await store.fetchAchievementEarned()
    expect(store.achievementEarned).toBe(7)
    await store.fetchAchievementEarned()
    expect(store.achievementEarned).toBe(0)
    expect(store.isLoadingAchievements).toBe(false)
  })

  it.each([
    [0, []],
    [1, [1]],
    [2, [2, 1]],
    [3, [2, 1, 3]],
  ])('podium order of %i entries', (n, ranks) => {
    expect(podiumOrderOf(entries(n)).map((e) => e.rank)).toEqual(ranks)
  })
})

describe('marks', () => {
  it.each([
    [{ rank_direction: 'up', rank_change: 3 }, 'up', '+3'],
    [{ rank_direction: 'down', rank_change: 2 }, 'down', '-2'],
    [{ rank_direction: 'same', rank_change: 0 }, 'none', '—'],
    [{}, 'none', '—'],
  ])('change %o', (fields, direction, text) => {
    expect(changeMark(fields)).toMatchObject({ direction, text })
  })

  it.each([
    ['ada lovelace byron', 'AL'],
    ['Grace', 'G'],
    ['', ''],
  ])('initials of "%s"', (name, text) => expect(initials(name)).toBe(text))

  it.each([
    [10, 20, 50],
    [1, 20, 18],
    [20, 20, 100],
    [0, 0, 18],
    [5, 0, 18],
  ])('stacked bar of %i against %i is %i %%', (count, first, width) => {
    expect(stackedBarWidth(count, first)).toBe(width)
  })
})

describe('ghost rows and heading', () => {
  const CASES: [string, RankingEntry[], number | null, number, (number | string)[], string][] = [
    ['page 1, user 4th of 5', [entry(4), entry(5)], 104, 1, [5, 'g6', 'g7', 'g8', 'g9'], 'Ranks 4 – 5'],
    ['page 1, no rows', [], null, 1, ['g4', 'g5', 'g6', 'g7', 'g8'], 'Ranks 4–8'],
    ['page 1, full', [4, 5, 6, 7, 8].map((r) => entry(r)), null, 1, [4, 5, 6, 7, 8], 'Ranks 4 – 8'],
    ['page 2, few rows', [entry(11)], null, 2, [11], 'Ranks 11 – 11'],
    ['page 2, none', [], null, 2, [], ''],
  ]
  it.each(CASES)('%s', (_name, rows, userId, page, shown, heading) => {
    expect(tableRows(rows, userId, page).map((r) => (r.ghost ? `g${r.rank}` : r.rank))).toEqual(shown)
    for (const ghost of tableRows(rows, userId, page).filter((r) => r.ghost)) {
      expect(ghost).toMatchObject({ name: 'Open slot', position: 'Not yet claimed', count: 0 })
    }
    expect(tableHeading(rows, page)).toBe(heading)
  })
})

describe('profile popover', () => {
  it.each([
    ['click at 100 goes right of it', 100, 50, { width: 800, height: 600 }, { left: 108, top: 50 }],
    ['click at 790 goes left of it', 790, 50, { width: 800, height: 600 }, { left: 566, top: 50 }],
    ['narrow window pulls it back from the right edge', 100, 50, { width: 300, height: 600 }, { left: 76, top: 50 }],
    ['pulled up from the bottom', 500, 500, { width: 800, height: 600 }, { left: 276, top: 352 }],
    ['at least 8 from the top', 500, 2, { width: 800, height: 200 }, { left: 276, top: 8 }],
  ])('%s', (_name, x, top, viewport, expected) => {
    expect(popoverPosition(x, top, viewport)).toEqual(expected)
  })

  it('names badges by their hint, falling back to their place; no icon shows a lock', () => {
    const w = mount(ProfilePopover, {
      props: {
        entry: entry(2, { badges: [{ icon: 'a.png', name: 'Gold' }, { icon: 'b.png' }, { name: 'Locked one' }] }),
        style: { left: '8px', top: '8px' },
        activeFilter: 'tasks',
      },
    })
    const marks = w.findAll('[data-badge]')
    expect(marks.map((m) => m.attributes('title'))).toEqual(['Gold', 'Attendance', 'Locked one'])
    expect(marks[2]!.text()).toBe('🔒')
    expect(w.text()).toContain('Tasks Completed')
    expect(w.text()).toContain('Rank #2')
    const bare = mount(ProfilePopover, { props: { entry: entry(3, { badges: [{ name: 'x' }] }), style: {}, activeFilter: 'sessions' } })
    expect(bare.text()).not.toContain('Badges')
  })
})

describe('leaderboard page', () => {
  it('two entries: stacked podium with an open place #3', async () => {
    http.on('GET /api/v1/ranking', reply([entry(1, { count: 0 }), entry(2, { count: 0, rank_direction: 'down', rank_change: 2 })]))
    const w = await mountPage()
    expect(w.find('[data-layout]').attributes('data-layout')).toBe('stacked')
    expect(w.find('[data-podium-label]').text()).toBe('Top 2 Performers')
    expect(w.findAll('[data-stack-row]').map((r) => r.attributes('data-stack-row'))).toEqual(['1', '2'])
    expect(w.findAll('[data-bar]').map((b) => b.attributes('style'))).toEqual(['width: 18%;', 'width: 18%;'])
    expect(w.find('[data-stack-row="2"] [data-change]').text()).toBe('▼ -2')
    expect(w.find('[data-open-place="3"]').text()).toContain('Open slot')
    expect(w.text()).toContain('Sessions completed')
  })

  it('five entries with the user 4th: split podium 2nd, 1st, 3rd, ghosts 6–9 and the own-rank strip', async () => {
    useAppStates().user = { id: 104, name: 'Me' }
    useAppStates().organization = { id: 9, name: 'Acme' }
    http.on('GET /api/v1/ranking', reply(entries(5), { total: 5, per_page: 10 }))
    const w = await mountPage()
    expect(http.sent[0]!.query).toBe('?type=sessions&period=all_time&page=1&org_id=9')
    expect(w.find('[data-layout]').attributes('data-layout')).toBe('split')
    expect(w.find('[data-podium-label]').text()).toBe('Top 3 Performers')
    expect(w.findAll('[data-place]').map((p) => p.attributes('data-place'))).toEqual(['2', '1', '3'])
    const rows = w.findAll('[data-row]')
    expect(rows.map((r) => [r.attributes('data-row'), r.attributes('data-ghost') !== undefined])).toEqual([
      ['5', false], ['6', true], ['7', true], ['8', true], ['9', true],
    ])
    expect(w.find('[data-own-rank-number]').text()).toBe('#4')
    expect(w.find('[data-own-rank]').text()).toContain('Member 4 Person (you)')
    expect(w.find('[data-own-rank]').text()).toContain('46 sessions completed')
    expect(w.find('[data-heading]').text()).toBe('Ranks 4 – 5')
    expect(w.find('[data-invite-prompt]').text()).toBe("Know someone who'd make the top 3?")
  })

  it('offers only the pages the backend has', async () => {
    http.on('GET /api/v1/ranking', reply(entries(10), { total: 20, per_page: 10, last_page: 2 }))
    const w = await mountPage()
    expect(w.find('[data-page-text]').text()).toBe('Page 1 of 2')
    http.on('GET /api/v1/ranking', reply(entries(10).map((e) => ({ ...e, rank: e.rank + 10 })), { current_page: 2, total: 20, per_page: 10, last_page: 2 }))
    await w.find('[data-last]').trigger('click')
    await flushPromises()
    expect(http.sent.at(-1)!.query).toBe('?type=sessions&period=all_time&page=2')
    expect(w.find('[data-page-text]').text()).toBe('Page 2 of 2')
    expect(w.find('[data-next]').attributes('disabled')).toBeDefined()
  })

  it('no rankings: the empty texts', async () => {
    http.on('GET /api/v1/ranking', reply([]))
    const w = await mountPage()
    expect(w.find('[data-empty]').text()).toContain('No rankings yet')
    expect(w.find('[data-empty]').text()).toContain('Rankings will appear once members start completing sessions or tasks.')
    expect(w.find('[data-empty]').text()).toContain('Refreshes daily at 5:00 AM')
  })

  it('Custom then a click beside the picker returns to the previous period without a request; a month fetches it', async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true })
    try {
      http.on('GET /api/v1/ranking', reply(entries(3)))
      const w = await mountPage()
      await w.find('[data-period="week"]').trigger('click')
      await flushPromises()
      expect(http.sent).toHaveLength(2)
      await w.find('[data-period="custom"]').trigger('click')
      await vi.advanceTimersByTimeAsync(1)
      expect(w.find('[data-picker]').exists()).toBe(true)
      expect(w.find('[data-period="custom"]').classes()).toContain('on')
      document.body.click()
      await flushPromises()
      expect(w.find('[data-picker]').exists()).toBe(false)
      expect(w.find('[data-period="week"]').classes()).toContain('on')
      expect(http.sent).toHaveLength(2)

      await w.find('[data-period="custom"]').trigger('click')
      await vi.advanceTimersByTimeAsync(1)
      await w.find('[data-year-prev]').trigger('click')
      await w.find('[data-month="2"]').trigger('click')
      await flushPromises()
      const year = new Date().getFullYear() - 1
      expect(http.sent.at(-1)!.query).toBe(`?type=sessions&period=month&page=1&date=${year}-03`)
      expect(w.find('[data-period="custom"]').classes()).toContain('on')
      expect(w.find('[data-month-button]').text()).toBe(`March ${year}`)
      await w.find('[data-type="tasks"]').trigger('click')
      await flushPromises()
      expect(http.sent.at(-1)!.query).toBe(`?type=tasks&period=month&page=1&date=${year}-03`)
      await w.find('[data-type="tasks"]').trigger('click')
      await flushPromises()
      expect(http.sent).toHaveLength(4)
    } finally {
      vi.useRealTimers()
    }
  })
})
