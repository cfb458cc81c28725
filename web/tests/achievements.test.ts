import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import { setUpPage, tearDownPage, type PageRig } from './support/pageRig'
import { configure } from '@/config'
import {
  mergeWithCatalogue,
  normalizeAchievement,
  progressText,
  targetText,
  type Achievement,
} from '@/achievements/catalogue'
import { frameUrl, getIconUrl, getRawIcon, glyphUrl, lockUrl } from '@/achievements/icons'
import { getTitleIconUrl } from '@/dashboard/artwork'
import { spawnPieces, stepPieces, CONFETTI_COLORS, type Field } from '@/components/celebration/confetti'
import { useAchievementStore } from '@/stores/achievementStore'
import AchievementIcon from '@/components/achievements/AchievementIcon.vue'
import AchievementsTab from '@/components/achievements/AchievementsTab.vue'
import AchievementUnlockNotify from '@/components/achievements/AchievementUnlockNotify.vue'
import Confetti from '@/components/celebration/Confetti.vue'

let http: PageRig['http']

beforeEach(() => {
  ;({ http } = setUpPage())
  configure({ pelloryApi: 'http://127.0.0.1:10' })
})
afterEach(tearDownPage)

/** A small deterministic random source (mulberry32). */
function seeded(seed: number) {
  return () => {
    seed |= 0
    seed = (seed + 0x6d2b79f5) | 0
    let t = Math.imul(seed ^ (seed >>> 15), 1 | seed)
    t = (t + Math.imul(t ^ (t >>> 7), 61 | t)) ^ t
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296
  }
}

describe('normalising backend records', () => {
  const CASES: [string, Record<string, unknown>, Partial<Achievement>][] = [
    ['snake-case names', { id: 'att-10', category: 'attendance', is_unlocked: true, has_badge: true, badge_name: 'Committed', badge_tier: 1, unlocked_at: '2026-01-02' },
      { unlocked: true, hasBadge: true, badgeName: 'Committed', badgeTier: 1, unlockedAt: '2026-01-02' }],
    ['camel-case names', { id: 'x', isUnlocked: true, hasBadge: false, badgeName: 'B', badgeTier: '3', unlockedAt: 'then' },
      { unlocked: true, hasBadge: false, badgeName: 'B', badgeTier: 3, unlockedAt: 'then' }],
    ['the first name present wins', { id: 'x', unlocked: false, is_unlocked: true, has_badge: true, hasBadge: false },
      { unlocked: false, hasBadge: true }],
    ['nothing present: locked, no badge fields', { id: 7 }, { id: '7', unlocked: false, unlockedAt: null, progress: null, target: null }],
    ['getting-started is kept as rank', { id: 'gs', category: 'getting-started' }, { category: 'rank' }],
  ]
  it.each(CASES)('%s', (_name, raw, expected) => {
    const a = normalizeAchievement(raw)
    expect(a).toMatchObject(expected)
    if (!('has_badge' in raw) && !('hasBadge' in raw)) expect(a.hasBadge).toBeUndefined()
  })
})

describe('catalogue merge', () => {
  it('overlays loaded fields on catalogue entries and appends the backend extras', () => {
    const loaded = [
      normalizeAchievement({ id: 'att-10', unlocked: true, progress: 12, unlocked_at: 'Jan 2' }),
      normalizeAchievement({ id: 'title-greenie', category: 'title', unlocked: true }),
    ]
    const merged = mergeWithCatalogue(loaded)
    expect(merged).toHaveLength(21)
    expect(merged[0]).toMatchObject({ id: 'att-10', unlocked: true, progress: 12, target: 10, badgeName: 'Committed', unlockedAt: 'Jan 2' })
    expect(merged[1]).toMatchObject({ id: 'att-25', unlocked: false, progress: 0 })
    expect(merged[20]!.id).toBe('title-greenie')
  })

  const card = (w: ReturnType<typeof mount>, category: string) => w.find(`[data-card="${category}"]`)

  it('nothing loaded: every category at 0 / 5 with its tier 1 badge as next', async () => {
    http.on('GET /api/v1/user/achievements', { status: 500, body: {} }) // the read fails; the catalogue shows
    vi.spyOn(console, 'error').mockImplementation(() => {})
    const w = mount(AchievementsTab)
    await flushPromises()
    await flushPromises()
    const NEXT: Record<string, string> = { attendance: 'Committed', tasks: 'Task Starter', focus: 'First Focus', streak: 'On Fire' }
    for (const [category, next] of Object.entries(NEXT)) {
      expect(card(w, category).find('[data-count]').text()).toBe('0 / 5')
      expect(card(w, category).find('[data-next]').text()).toBe(`Next: ${next}`)
      expect(card(w, category).find('[data-lock]').exists()).toBe(true)
    }
    expect(useAchievementStore().hasLoaded).toBe(true)
  })

  it('att-10 and att-25 unlocked: 2 / 5, the tier 2 frame, "Regular" and next "Dedicated"', async () => {
    http.on('GET /api/v1/user/achievements', {
      body: { data: { achievements: [{ id: 'att-10', unlocked: true }, { id: 'att-25', is_unlocked: true }], stats: { unlocked_count: 2 } } },
    })
    const w = mount(AchievementsTab)
    await flushPromises()
    await flushPromises()
    const att = card(w, 'attendance')
    expect(att.find('[data-count]').text()).toBe('2 / 5')
    expect(att.find('[data-frame]').attributes('src')).toBe(frameUrl(2))
    expect(att.find('[data-tier]').exists()).toBe(false)
    expect(att.find('[data-latest]').text()).toBe('Regular')
    expect(att.find('[data-next]').text()).toBe('Next: Dedicated')
    expect(att.find('[data-next]').attributes('title')).toBe('Next: Dedicated (50 sessions)')
    expect(useAchievementStore().stats.unlocked_count).toBe(2)
  })
})

describe('achievements tab strip', () => {
  it('a card opens its tiers with target or progress texts; Back and a click outside return to the grid', async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true })
    http.on('GET /api/v1/user/achievements', { body: { data: [{ id: 'focus-60', unlocked: true }, { id: 'focus-300', progress: 120 }] } })
    const w = mount(AchievementsTab, { attachTo: document.body })
    await flushPromises()
    await flushPromises()
    const open = async () => {
      await w.find('[data-card="focus"]').trigger('click')
      await vi.advanceTimersByTimeAsync(1)
    }
    await open()
    const tiers = w.findAll('[data-tier-item]')
    expect(tiers.map((t) => t.find('[data-tier-target]').text())).toEqual([
      '60 min', '120 / 300 min', '0 / 750 min', '0 / 2000 min', '0 / 5000 min',
    ])
    expect(tiers[1]!.classes()).toContain('locked')
    expect(w.find('[data-strip]').text()).toContain('Focus')
    await w.find('[data-back]').trigger('click')
    expect(w.find('[data-strip]').exists()).toBe(false)
    await open()
    await w.find('[data-tier-item]').trigger('click')
    expect(w.find('[data-strip]').exists()).toBe(true)
    document.body.click()
    await flushPromises()
    expect(w.find('[data-strip]').exists()).toBe(false)
    w.unmount()
  })

  it('every tier unlocked reads "All unlocked!"', async () => {
    http.on('GET /api/v1/user/achievements', { body: { data: ['streak-3', 'streak-6', 'streak-15', 'streak-20', 'streak-30'].map((id) => ({ id, unlocked: true })) } })
    const w = mount(AchievementsTab)
    await flushPromises()
    await flushPromises()
    expect(w.find('[data-card="streak"] [data-next]').text()).toBe('All unlocked!')
    expect(w.find('[data-card="streak"] [data-count]').text()).toBe('5 / 5')
    expect(w.find('[data-card="streak"]').attributes('style')).toContain('var(--accent-2)')
  })
})

describe('progress and target texts', () => {
  const P: [string, string, number | null, number | null, string][] = [
    ['focus-300', 'focus', 90, 300, '90 / 300 min  (1.5 / 5.0 hrs)'],
    ['streak-6', 'streak', 2, 6, '2 / 6 days'],
    ['att-25', 'attendance', 11, 25, '11 / 25 sessions'],
    ['rank-3', 'rank', 4, 20, '4 / 20 sessions'],
    ['task-20', 'tasks', 7, 20, '7 / 20 tasks'],
    ['title-task-slayer', 'title', 10, 50, '10 / 50 tasks'],
    ['title-marathoner', 'title', 1, 5, '1 / 5 sessions'],
    ['title-completionist', 'title', 40, 80, '40% / 80%'],
    ['title-on-a-roll', 'title', 2, 3, '2 / 3 days'],
    ['other-1', 'misc', 3, 9, '3 / 9'],
    ['focus-60', 'focus', null, 60, ''],
    ['focus-60', 'focus', 10, null, ''],
  ]
  it.each(P)('%s %s progress %s of %s', (id, category, progress, target, text) => {
    expect(progressText({ id, category, progress, target })).toBe(text)
  })

  it.each([
    ['focus-60', 60, '60 min'],
    ['streak-3', 3, '3 days'],
    ['att-10', 10, '10 sessions'],
    ['task-5', 5, '5 tasks'],
    ['other', 8, '8'],
    ['att-10', null, ''],
  ] as const)('target of %s (%s) reads "%s"', (id, target, text) => {
    expect(targetText({ id, target })).toBe(text)
  })
})

describe('icons', () => {
  it('tier images exist only where the categories have them', () => {
    expect(getIconUrl('rank', 7)).toBe(getIconUrl('rank', 6))
    expect(getIconUrl('getting-started', 1)).toBe(getIconUrl('rank', 1))
    expect(getIconUrl('rank', 8)).toBeUndefined()
    expect(getIconUrl('title', 4)).toBeDefined()
    expect(getIconUrl('title', 5)).toBeUndefined()
    expect(getIconUrl('focus', 1)).toBeUndefined()
    expect(getRawIcon('focus', 5)).toContain('<animate')
    expect(getRawIcon('focus', 6)).toBeUndefined()
    expect(getRawIcon('rank', 1)).toBeUndefined()
    expect(getTitleIconUrl('title-greenie')).toBe(getTitleIconUrl('title-session-rookie'))
    expect(getTitleIconUrl('title-greenie')).not.toBe(getTitleIconUrl('title-relentless'))
    expect(getTitleIconUrl('title-nope')).toBeUndefined()
  })

  const ICONS: [string, Record<string, unknown>, { frame: string; glyph: boolean; numeral: string | null; lock: boolean }][] = [
    ['unlocked tier 3', { tier: 3, category: 'focus', unlocked: true }, { frame: frameUrl(3), glyph: true, numeral: 'III', lock: false }],
    ['showTier false', { tier: 3, category: 'focus', unlocked: true, showTier: false }, { frame: frameUrl(3), glyph: true, numeral: null, lock: false }],
    ['tier 0 unlocked', { tier: 0, category: 'streak', unlocked: true }, { frame: frameUrl(0), glyph: true, numeral: null, lock: false }],
    ['locked tier 4', { tier: 4, category: 'tasks', unlocked: false }, { frame: frameUrl(0), glyph: false, numeral: null, lock: true }],
    ['unlocked rank (no glyph)', { tier: 2, category: 'rank', unlocked: true }, { frame: frameUrl(2), glyph: false, numeral: 'II', lock: false }],
  ]
  it.each(ICONS)('AchievementIcon %s', (_name, props, expected) => {
    const w = mount(AchievementIcon, { props })
    expect(w.find('[data-frame]').attributes('src')).toBe(expected.frame)
    expect(w.find('[data-glyph]').exists()).toBe(expected.glyph)
    if (expected.glyph) expect(w.find('[data-glyph]').attributes('src')).toBe(glyphUrl(String(props.category)))
    expect(w.find('[data-tier]').exists() ? w.find('[data-tier]').text() : null).toBe(expected.numeral)
    expect(w.find('[data-lock]').exists()).toBe(expected.lock)
    if (expected.lock) expect(w.find('[data-lock]').attributes('src')).toBe(lockUrl)
  })

  it('the tier mark is 38 % across with a font of 19 %, at least 8 px', () => {
    const big = mount(AchievementIcon, { props: { tier: 1, category: 'focus', unlocked: true, size: 100 } })
    expect(big.find('[data-tier]').attributes('style')).toContain('width: 38px')
    expect(big.find('[data-tier]').attributes('style')).toContain('font-size: 19px')
    const small = mount(AchievementIcon, { props: { tier: 1, category: 'focus', unlocked: true, size: 20 } })
    expect(small.find('[data-tier]').attributes('style')).toContain('font-size: 8px')
  })
})

describe('achievementStore', () => {
  it.each([
    ['data is the list', { data: [{ id: 'a', unlocked: true }] }, ['a'], 0],
    ['achievements under data with stats', { data: { achievements: [{ id: 'b' }], stats: { unlocked_count: 4, badges_earned: 1 } } }, ['b'], 4],
    ['neither', { data: { other: 1 } }, [], 0],
  ] as const)('fetch reads %s', async (_name, body, ids, unlocked) => {
    http.on('GET /api/v1/user/achievements', { body })
    const store = useAchievementStore()
    const reply = store.fetch()
    expect(store.isLoading).toBe(true)
    await expect(reply).resolves.toEqual(body)
    expect(store.achievements.map((a) => a.id)).toEqual(ids)
    expect(store.stats.unlocked_count).toBe(unlocked)
    expect(store.isLoading).toBe(false)
    expect(store.hasLoaded).toBe(true)
  })

  it('a failed fetch keeps the lists, still counts as loaded and rejects', async () => {
    const store = useAchievementStore()
    http.on('GET /api/v1/user/achievements', { body: { data: [{ id: 'a' }] } })
    await store.fetch()
    http.on('GET /api/v1/user/achievements', { status: 503, body: { message: 'down' } })
    await expect(store.fetch()).rejects.toEqual({ message: 'down' })
    expect(store.achievements.map((a) => a.id)).toEqual(['a'])
    expect(store.hasLoaded).toBe(true)
  })
})

describe('unlock notification queue', () => {
  function mountNotify() {
    const w = mount(AchievementUnlockNotify, { attachTo: document.body })
    const store = useAchievementStore()
    store.setUnlockNotifyRef(w.vm as never)
    return { w, store }
  }
  const shownTitle = (w: ReturnType<typeof mount>) => (w.find('[data-unlock-title]').exists() ? w.find('[data-unlock-title]').text() : null)

  it('two announcements a second apart show at 0–4,000 and 4,300–8,300 ms', async () => {
    vi.useFakeTimers()
    const { w } = mountNotify()
    const timeline: [number, string | null][] = []
    const at = async (ms: number) => {
      await vi.advanceTimersByTimeAsync(ms - now)
      now = ms
      timeline.push([ms, shownTitle(w)])
    }
    let now = 0
    useAchievementStore().queueUnlock({ id: 'att-10', title: 'First', has_badge: true, badge_tier: 1, category: 'attendance' })
    await at(0)
    await at(1000)
    useAchievementStore().queueUnlock({ id: 'task-5', title: 'Second', has_badge: false })
    await at(1001)
    await at(3999)
    await at(4000)
    await at(4299)
    await at(4300)
    await at(8299)
    await at(8300)
    expect(timeline).toEqual([
      [0, 'First'], [1000, 'First'], [1001, 'First'], [3999, 'First'],
      [4000, null], [4299, null], [4300, 'Second'], [8299, 'Second'], [8300, null],
    ])
  })

  it('badge with a tier: animated picture, badge name and confetti; closing hides both', async () => {
    vi.useFakeTimers()
    const { w, store } = mountNotify()
    store.achievements = [normalizeAchievement({ id: 'streak-3', category: 'streak' })]
    store.queueUnlock({ id: 'streak-3', title: 'On Fire', description: 'Three days', category: 'streak', has_badge: true, badge_tier: 1, badge_name: 'On Fire', unlocked_at: '2026-05-01T10:00:00Z' })
    await flushPromises()
    expect(w.text()).toContain('Achievement Unlocked')
    expect(w.find('[data-unlock-badge]').text()).toBe('On Fire')
    expect(w.find('[data-unlock-animated]').html()).toContain('data-tier="1"')
    expect(w.find('[data-confetti]').exists()).toBe(true)
    expect(store.achievements[0]).toMatchObject({ unlocked: true, unlockedAt: '2026-05-01T10:00:00Z' })
    expect(store.stats).toMatchObject({ unlocked_count: 1, badges_earned: 1 })
    await w.find('[data-unlock-close]').trigger('click')
    expect(w.find('[data-unlock-notify]').exists()).toBe(false)
    expect(w.find('[data-confetti]').exists()).toBe(false)
  })

  it('no badge: "🎉" and no confetti; an unknown id still raises the counts', async () => {
    const { w, store } = mountNotify()
    store.queueUnlock({ id: 'mystery', title: 'Surprise', has_badge: false })
    await flushPromises()
    expect(w.find('[data-unlock-emoji]').text()).toBe('🎉')
    expect(w.find('[data-unlock-badge]').exists()).toBe(false)
    expect(w.find('[data-confetti]').exists()).toBe(false)
    expect(store.stats).toMatchObject({ unlocked_count: 1, badges_earned: 0 })
  })

  it('a badge without tier shows "🎉" and no confetti; getting-started is queued as rank with its tier image', async () => {
    vi.useFakeTimers()
    const { w, store } = mountNotify()
    store.queueUnlock({ id: 'r', title: 'No tier', has_badge: true, badge_tier: null })
    await flushPromises()
    expect(w.find('[data-unlock-emoji]').exists()).toBe(true)
    expect(w.find('[data-confetti]').exists()).toBe(false)
    await w.find('[data-unlock-notify]').trigger('click')
    store.setUnlockNotifyRef(null)
    store.queueUnlock({ id: 'gs-1', title: 'Starter', category: 'getting-started', has_badge: true, badge_tier: 2 })
    expect(store.unlockQueue[0]!.category).toBe('rank')
    store.setUnlockNotifyRef(w.vm as never)
    await flushPromises()
    expect(w.find('[data-unlock-notify]').exists()).toBe(false) // still in the pause after the last card
    await vi.advanceTimersByTimeAsync(300)
    expect(w.find('[data-unlock-image]').attributes('src')).toBe(getIconUrl('rank', 2))
  })

  it('an announcement arriving in the pause after a card waits for the pause to end', async () => {
    vi.useFakeTimers()
    const { w, store } = mountNotify()
    store.queueUnlock({ id: 'a', title: 'A' })
    await vi.advanceTimersByTimeAsync(4100)
    store.queueUnlock({ id: 'b', title: 'B' })
    await vi.advanceTimersByTimeAsync(0)
    expect(shownTitle(w)).toBeNull()
    await vi.advanceTimersByTimeAsync(200)
    expect(shownTitle(w)).toBe('B')
  })

  it('waits in the queue while no notification is registered', () => {
    const store = useAchievementStore()
    store.queueUnlock({ id: 'a', title: 'A' })
    expect(store.unlockQueue).toHaveLength(1)
    expect(store.stats.unlocked_count).toBe(0)
  })
})

describe('confetti', () => {
  const field: Field = { width: 800, spawn: [0, 100], fallLimit: 400 }

  it('draws its pieces at real places with the built-in random source', () => {
    const placed: number[][] = []
    const context = {
      clearRect: () => {},
      save: () => {},
      restore: () => {},
      rotate: () => {},
      fillRect: () => {},
      translate: (x: number, y: number) => placed.push([x, y]),
      fillStyle: '',
    }
    vi.spyOn(HTMLCanvasElement.prototype, 'getContext').mockReturnValue(context as never)
    let next: FrameRequestCallback | undefined
    vi.stubGlobal('requestAnimationFrame', (callback: FrameRequestCallback) => ((next = callback), 1))
    vi.stubGlobal('cancelAnimationFrame', () => {})
    const w = mount(Confetti, { props: { spawnHeight: [0, 100], fallLimit: 400 } })
    next!(0)
    w.unmount()
    vi.unstubAllGlobals()
    vi.restoreAllMocks()
    expect(placed).toHaveLength(50)
    for (const [x, y] of placed) {
      expect(Number.isFinite(x) && Number.isFinite(y)).toBe(true)
      expect(y).toBeLessThan(110)
    }
  })

  it('spawns 50 pieces within the given ranges', () => {
    const pieces = spawnPieces(seeded(7), field)
    expect(pieces).toHaveLength(50)
    for (const p of pieces) {
      expect(p.x).toBeGreaterThanOrEqual(0)
      expect(p.x).toBeLessThan(800)
      expect(p.y).toBeGreaterThanOrEqual(0)
      expect(p.y).toBeLessThan(100)
      expect(p.size).toBeGreaterThanOrEqual(5)
      expect(p.size).toBeLessThan(12)
      expect(CONFETTI_COLORS).toContain(p.color)
      expect(Math.abs(p.vx)).toBeLessThanOrEqual(3)
      expect(p.vy).toBeGreaterThanOrEqual(2)
      expect(p.vy).toBeLessThan(6)
      expect(p.rotation).toBeLessThan(360)
      expect(Math.abs(p.spin)).toBeLessThanOrEqual(5)
    }
    expect(spawnPieces(seeded(7), field)).toEqual(pieces)
  })

  it('moves and turns every frame; a piece past the fall limit starts again near the top', () => {
    const random = seeded(42)
    const pieces = spawnPieces(random, field)
    const before = pieces.map((p) => ({ ...p }))
    stepPieces(pieces, random, field)
    pieces.forEach((p, i) => {
      expect(p.y).toBeCloseTo(before[i]!.y + before[i]!.vy)
      expect(p.rotation).toBeCloseTo(before[i]!.rotation + before[i]!.spin)
    })
    let respawned = 0
    for (let frame = 0; frame < 400; frame++) {
      const last = pieces.map((p) => p.y)
      stepPieces(pieces, random, field)
      pieces.forEach((p, i) => {
        if (last[i]! + before[i]!.vy > field.fallLimit) {
          respawned++
          expect(p.y).toBeGreaterThanOrEqual(0)
          expect(p.y).toBeLessThanOrEqual(10)
          expect(p.x).toBeGreaterThanOrEqual(0)
          expect(p.x).toBeLessThan(800)
        }
        expect(p.y).toBeLessThanOrEqual(field.fallLimit + 6)
      })
    }
    expect(respawned).toBeGreaterThan(50)
  })
})

describe('achievements page', () => {
  let AchievementPage: unknown
  beforeEach(async () => {
    AchievementPage ??= (await import('@/pages/AchievementPage.vue')).default
  }, 60_000)

  async function mountPage() {
    const { createMemoryHistory, createRouter } = await import('vue-router')
    const router = createRouter({ history: createMemoryHistory(), routes: [{ path: '/:p(.*)*', component: { render: () => null } }] })
    await router.push('/achievement')
    const w = mount(AchievementPage as never, { global: { plugins: [router] } })
    await flushPromises()
    await flushPromises()
    return w
  }

  const LIST = [
    { id: 'att-10', category: 'attendance', title: 'Committed', has_badge: true, badge_tier: 1, badge_name: 'Committed', unlocked: true, unlocked_at: 'Mar 3' },
    { id: 'att-25', category: 'attendance', title: 'Regular', has_badge: true, badge_tier: 2, badge_name: 'Regular', unlocked: true },
    { id: 'att-50', category: 'attendance', title: 'Dedicated', has_badge: true, badge_tier: 3, badge_name: 'Dedicated', progress: 30, target: 50 },
    { id: 'focus-60', category: 'focus', title: 'First Focus', has_badge: true, badge_tier: 1, progress: 90, target: 300 },
    { id: 'gs-1', category: 'getting-started', title: 'Hello', has_badge: true, badge_tier: 1, unlocked: true },
    { id: 'title-greenie', category: 'title', title: 'Greenie', unlocked: false, progress: 1, target: 5 },
  ]

  it('header counts, showcase per category and the timeline with its texts', async () => {
    http.on('GET /api/v1/user/achievements', { body: { data: { achievements: LIST } } })
    const w = await mountPage()
    expect(w.text()).toContain('🏅 Achievements')
    expect(w.text()).toContain('Complete missions and unlock badges on your Halvorn journey')
    expect(w.find('[data-badges-earned]').text()).toBe('3 / 5')
    expect(w.find('[data-overall]').text()).toBe('50%')
    const att = w.find('[data-showcase-card="attendance"]')
    expect(att.find('[data-showcase-name]').text()).toBe('Regular')
    expect(att.find('[data-showcase-status]').text()).toBe('Tier 2 / 3')
    expect(w.find('[data-showcase-card="focus"] [data-showcase-name]').text()).toBe('Locked')
    expect(w.find('[data-showcase-card="focus"] [data-showcase-status]').text()).toBe('Tier 0 / 1')
    expect(w.find('[data-showcase-card="streak"] [data-showcase-status]').text()).toBe('No data')
    expect(w.find('[data-showcase-card="streak"]').attributes('disabled')).toBeDefined()
    expect(w.find('[data-item="att-10"] [data-unlocked]').text()).toBe('✓ Mar 3')
    expect(w.find('[data-item="att-25"] [data-unlocked]').text()).toBe('✓ Unlocked')
    expect(w.find('[data-item="att-50"] [data-progress]').text()).toBe('30 / 50 sessions')
    expect(w.find('[data-item="focus-60"] [data-progress]').text()).toBe('90 / 300 min  (1.5 / 5.0 hrs)')
    expect(w.find('[data-item="att-10"]').classes()).toContain('left')
    expect(w.find('[data-item="att-25"]').classes()).toContain('right')
    expect(w.find('[data-group="attendance"] [data-group-count]').text()).toBe('2/3 completed')

    await att.trigger('click')
    expect(w.findAll('[data-group]').map((g) => g.attributes('data-group'))).toEqual(['attendance'])
    await att.trigger('click')
    expect(w.findAll('[data-group]')).toHaveLength(4)
    await w.find('[data-filter="focus"]').trigger('click')
    await w.find('[data-tab="rank"]').trigger('click')
    expect(w.findAll('[data-group]').map((g) => g.attributes('data-group'))).toEqual(['rank', 'title'])
    expect(w.find('[data-item="gs-1"] [data-badge-image]').attributes('src')).toBe(getIconUrl('rank', 1))
    expect(w.find('[data-item="title-greenie"] [data-progress]').text()).toBe('1 / 5 days')
  })

  it('without achievements: 0 % and the header still shows after a failed read', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {})
    http.on('GET /api/v1/user/achievements', { status: 500, body: {} })
    const w = await mountPage()
    expect(w.find('[data-badges-earned]').text()).toBe('0 / 0')
    expect(w.find('[data-overall]').text()).toBe('0%')
    expect(w.find('[data-loading]').exists()).toBe(false)
  })
})
