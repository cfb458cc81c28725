// Achievements as the pages keep them: normalising the backend's records, the built-in badge
// catalogue of the dashboard tab, per-category summaries and the progress texts.

export type Category = 'attendance' | 'tasks' | 'focus' | 'streak' | 'rank' | 'title' | string

export interface Achievement {
  id: string
  title: string
  description: string
  icon?: string
  category: Category
  unlocked: boolean
  hasBadge?: boolean
  badgeName?: string
  badgeTier?: number
  progress: number | null
  target: number | null
  unlockedAt: string | null
}

export interface AchievementStats {
  total_achievements: number
  unlocked_count: number
  overall_progress: number
  total_badges: number
  badges_earned: number
}

export const emptyStats = (): AchievementStats => ({
  total_achievements: 0,
  unlocked_count: 0,
  overall_progress: 0,
  total_badges: 0,
  badges_earned: 0,
})

/** "getting-started" achievements are shown among the rank ones. */
export const storedCategory = (category: unknown): string =>
  category === 'getting-started' ? 'rank' : typeof category === 'string' ? category : ''

function firstPresent(record: Record<string, unknown>, ...names: string[]): unknown {
  for (const name of names) if (record[name] !== undefined && record[name] !== null) return record[name]
  return undefined
}

const numberOrNull = (value: unknown): number | null => {
  if (value === undefined || value === null || value === '') return null
  const n = Number(value)
  return Number.isFinite(n) ? n : null
}

/** One backend record as the store keeps it; of fields sent under several names the first present wins. */
export function normalizeAchievement(raw: Record<string, unknown>): Achievement {
  const hasBadge = firstPresent(raw, 'has_badge', 'hasBadge')
  const badgeName = firstPresent(raw, 'badge_name', 'badgeName')
  const badgeTier = numberOrNull(firstPresent(raw, 'badge_tier', 'badgeTier'))
  const unlockedAt = firstPresent(raw, 'unlocked_at', 'unlockedAt')
  const achievement: Achievement = {
    id: String(raw.id ?? ''),
    title: String(raw.title ?? ''),
    description: String(raw.description ?? ''),
    category: storedCategory(raw.category),
    unlocked: Boolean(firstPresent(raw, 'unlocked', 'is_unlocked', 'isUnlocked') ?? false),
    progress: numberOrNull(raw.progress),
    target: numberOrNull(raw.target),
    unlockedAt: unlockedAt === undefined ? null : String(unlockedAt),
  }
  if (typeof raw.icon === 'string' && raw.icon !== '') achievement.icon = raw.icon
  if (hasBadge !== undefined) achievement.hasBadge = Boolean(hasBadge)
  if (badgeName !== undefined) achievement.badgeName = String(badgeName)
  if (badgeTier !== null) achievement.badgeTier = badgeTier
  return achievement
}

/** The list in a reply: `achievements` under `data`, or `data` itself when it is a list. */
export function achievementsOfReply(reply: unknown): Record<string, unknown>[] {
  const data = (reply as { data?: unknown } | null | undefined)?.data
  if (Array.isArray(data)) return data as Record<string, unknown>[]
  const list = (data as { achievements?: unknown } | null | undefined)?.achievements
  return Array.isArray(list) ? (list as Record<string, unknown>[]) : []
}

// ---- built-in catalogue ----

type Row = [id: string, title: string, description: string, category: Category, tier: number, target: number]
const ROWS: Row[] = [
  ['att-10', 'Committed', 'Attend 10 Halvorn sessions.', 'attendance', 1, 10],
  ['att-25', 'Regular', 'Attend 25 Halvorn sessions.', 'attendance', 2, 25],
  ['att-50', 'Dedicated', 'Attend 50 Halvorn sessions.', 'attendance', 3, 50],
  ['att-120', 'Seasoned Pro', 'Attend 120 Halvorn sessions.', 'attendance', 4, 120],
  ['att-200', 'Halvorn Expert', 'Attend 200 Halvorn sessions.', 'attendance', 5, 200],
  ['task-5', 'Task Starter', 'Complete 5 tasks in Halvorn.', 'tasks', 1, 5],
  ['task-20', 'Task Builder', 'Complete 20 tasks in Halvorn.', 'tasks', 2, 20],
  ['task-50', 'Task Achiever', 'Complete 50 tasks in Halvorn.', 'tasks', 3, 50],
  ['task-150', 'Task Champion', 'Complete 150 tasks in Halvorn.', 'tasks', 4, 150],
  ['task-300', 'Task Ninja', 'Complete 300 tasks in Halvorn.', 'tasks', 5, 300],
  ['focus-60', 'First Focus', 'Accumulate 60 minutes of focus time in Halvorn.', 'focus', 1, 60],
  ['focus-300', 'Focus Builder', 'Accumulate 300 minutes (5 hrs) of focus time.', 'focus', 2, 300],
  ['focus-750', 'Deep Focuser', 'Accumulate 750 minutes (12.5 hrs) of focus time.', 'focus', 3, 750],
  ['focus-2000', 'Flow State Pro', 'Accumulate 2,000 minutes (33 hrs) of focus time.', 'focus', 4, 2000],
  ['focus-5000', 'Focus Legend', 'Accumulate 5,000 minutes (83 hrs) of focus time.', 'focus', 5, 5000],
  ['streak-3', 'On Fire', 'Attend Halvorn for 3 consecutive workdays.', 'streak', 1, 3],
  ['streak-6', 'Unstoppable', 'Attend Halvorn for 6 consecutive workdays.', 'streak', 2, 6],
  ['streak-15', 'Habit Former', 'Attend Halvorn for 15 consecutive workdays.', 'streak', 3, 15],
  ['streak-20', 'Momentum Builder', 'Attend Halvorn for 20 consecutive workdays.', 'streak', 4, 20],
  ['streak-30', 'Streak Legend', 'Attend Halvorn for 30 consecutive workdays.', 'streak', 5, 30],
]

/** A fresh copy of the built-in catalogue: every entry badged, locked, progress 0. */
export function builtInCatalogue(): Achievement[] {
  return ROWS.map(([id, title, description, category, tier, target]) => ({
    id,
    title,
    description,
    category,
    unlocked: false,
    hasBadge: true,
    badgeName: title,
    badgeTier: tier,
    progress: 0,
    target,
    unlockedAt: null,
  }))
}

/** The tab's list: the catalogue with what the backend loaded laid over it, then the backend's own extras. */
export function mergeWithCatalogue(loaded: Achievement[]): Achievement[] {
  const catalogue = builtInCatalogue()
  if (loaded.length === 0) return catalogue
  const byId = new Map(loaded.map((a) => [a.id, a]))
  const merged = catalogue.map((entry) => {
    const from = byId.get(entry.id)
    if (!from) return entry
    const next: Achievement = { ...entry, unlocked: from.unlocked }
    if (from.hasBadge !== undefined) next.hasBadge = from.hasBadge
    if (from.badgeName !== undefined) next.badgeName = from.badgeName
    if (from.badgeTier !== undefined) next.badgeTier = from.badgeTier
    if (from.progress !== null) next.progress = from.progress
    if (from.target !== null) next.target = from.target
    if (from.unlockedAt !== null) next.unlockedAt = from.unlockedAt
    return next
  })
  const known = new Set(catalogue.map((a) => a.id))
  return [...merged, ...loaded.filter((a) => !known.has(a.id))]
}

// ---- categories ----

export const CATEGORY_DISPLAY: Record<string, { icon: string; label: string; color: string }> = {
  rank: { icon: '🚀', label: 'Rank', color: '#10b981' },
  attendance: { icon: '📅', label: 'Attendance', color: '#3b82f6' },
  tasks: { icon: '✅', label: 'Tasks', color: '#8b5cf6' },
  focus: { icon: '🧠', label: 'Focus', color: '#06b6d4' },
  streak: { icon: '🔥', label: 'Streak', color: '#f97316' },
  title: { icon: '🏅', label: 'Titles', color: '#f59e0b' },
}

export const categoryDisplay = (category: string) =>
  CATEGORY_DISPLAY[category] ?? { icon: '🏆', label: category, color: '#64748b' }

/**
 * A category's colour for its label text: the colour toned towards the theme's text colour, so
 * the lighter category colours (cyan, orange) stay readable on light and on dark surfaces.
 */
export const categoryTextColor = (category: string): string =>
  `color-mix(in srgb, ${categoryDisplay(category).color} 65%, var(--text))`

export const BADGE_CATEGORIES = ['attendance', 'tasks', 'focus', 'streak'] as const
export const RANK_CATEGORIES = ['rank', 'title'] as const

/** Badged achievements of one category, lowest tier first. */
export function badgeTiers(list: Achievement[], category: string): Achievement[] {
  return list
    .filter((a) => a.category === category && a.hasBadge)
    .sort((a, b) => (a.badgeTier ?? 0) - (b.badgeTier ?? 0))
}

export interface CategorySummary {
  category: string
  tiers: Achievement[]
  unlocked: number
  total: number
  latest: Achievement | null
  next: Achievement | null
}

export function summarizeCategory(list: Achievement[], category: string): CategorySummary {
  const tiers = badgeTiers(list, category)
  const unlockedTiers = tiers.filter((a) => a.unlocked)
  return {
    category,
    tiers,
    unlocked: unlockedTiers.length,
    total: tiers.length,
    latest: unlockedTiers[unlockedTiers.length - 1] ?? null,
    next: tiers.find((a) => !a.unlocked) ?? null,
  }
}

// ---- texts ----

/** Target with its unit, by the id's prefix; empty without a target. */
export function targetText(achievement: Pick<Achievement, 'id' | 'target'>): string {
  const { id, target } = achievement
  if (target === null || target === undefined) return ''
  if (id.startsWith('focus-')) return `${target} min`
  if (id.startsWith('streak-')) return `${target} days`
  if (id.startsWith('att-')) return `${target} sessions`
  if (id.startsWith('task-')) return `${target} tasks`
  return String(target)
}

/** The unit of a title's progress, by words in its id. */
export function titleUnit(id: string): string {
  const has = (...words: string[]) => words.some((w) => id.includes(w))
  if (has('session', 'rookie', 'dedicated', 'committed', 'relentless', 'power-user', 'sprinter', 'marathoner')) return 'sessions'
  if (has('task', 'executioner', 'productivity')) return 'tasks'
  if (has('completionist')) return '%'
  return 'days'
}

/** Progress of a locked achievement against its target; empty without both numbers. */
export function progressText(achievement: Pick<Achievement, 'id' | 'category' | 'progress' | 'target'>): string {
  const { id, category, progress, target } = achievement
  if (progress === null || progress === undefined || target === null || target === undefined) return ''
  if (id.startsWith('focus-')) {
    return `${progress} / ${target} min  (${(progress / 60).toFixed(1)} / ${(target / 60).toFixed(1)} hrs)`
  }
  if (id.startsWith('streak-')) return `${progress} / ${target} days`
  if (id.startsWith('att-') || category === 'rank') return `${progress} / ${target} sessions`
  if (id.startsWith('task-')) return `${progress} / ${target} tasks`
  if (category === 'title') {
    const unit = titleUnit(id)
    return unit === '%' ? `${progress}% / ${target}%` : `${progress} / ${target} ${unit}`
  }
  return `${progress.toLocaleString()} / ${target.toLocaleString()}`
}

export const progressPercent = (progress: number | null, target: number | null): number =>
  progress === null || target === null || target <= 0 ? 0 : Math.min((progress / target) * 100, 100)
