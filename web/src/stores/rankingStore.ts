// The organisation's leaderboard as the backend computes it, and the dashboard's count of
// achievements earned.
import { defineStore } from 'pinia'
import { getAchievementEarned, getRanking } from '@/api/endpoints'

export interface RankingEntry {
  user_id: number | string
  name: string
  email?: string
  avatar?: string | null
  rank: number
  count: number
  position?: string | null
  equipped_title?: string | null
  equipped_title_id?: string | null
  rank_direction?: string | null
  rank_change?: number | null
  badges?: { icon?: string | null; name?: string | null }[]
  /** A placeholder row of the table. */
  ghost?: boolean
}

export interface Pagination {
  current_page: number
  last_page: number
  per_page: number
  total: number
}

export type RankingType = 'sessions' | 'tasks'
export type RankingPeriod = 'week' | 'month' | 'all_time' | 'custom'

/** Podium order: one entry [1st], two [2nd, 1st], three [2nd, 1st, 3rd]. */
export function podiumOrderOf<T>(top3: T[]): T[] {
  if (top3.length === 1) return [top3[0]!]
  if (top3.length === 2) return [top3[1]!, top3[0]!]
  if (top3.length >= 3) return [top3[1]!, top3[0]!, top3[2]!]
  return []
}

function entriesOfReply(reply: unknown): RankingEntry[] {
  const data = (reply as { data?: unknown } | null | undefined)?.data
  if (Array.isArray(data)) return data as RankingEntry[]
  const inner = (data as { data?: unknown } | null | undefined)?.data
  return Array.isArray(inner) ? (inner as RankingEntry[]) : []
}

export const useRankingStore = defineStore('rankingStore', {
  state: () => ({
    rankings: [] as RankingEntry[],
    myRankEntry: null as RankingEntry | null,
    meta: { current_page: 1, last_page: 1, per_page: 10, total: 0 } as Pagination,
    pagination: { current_page: 1, per_page: 8, total: 0, last_page: 1 } as Pagination,
    isLoading: false,
    activeFilter: 'sessions' as RankingType,
    activePeriod: 'all_time' as RankingPeriod,
    topThreeCache: [] as RankingEntry[],
    achievementEarned: null as number | null,
    isLoadingAchievements: false,
  }),
  getters: {
    /** Page 1's first three (none for an empty ranking); later pages show those of page 1. */
    top3(state): RankingEntry[] {
      return state.pagination.current_page === 1 ? state.rankings.slice(0, 3) : state.topThreeCache
    },
    rest(state): RankingEntry[] {
      return state.pagination.current_page === 1 ? state.rankings.slice(3) : state.rankings
    },
    podiumOrder(): RankingEntry[] {
      return podiumOrderOf(this.top3)
    },
  },
  actions: {
    async fetch(
      typeArg?: RankingType,
      periodArg?: RankingPeriod,
      page = 1,
      orgId?: number | string,
      month?: string,
    ) {
      const type = typeArg ?? this.activeFilter
      const period = periodArg ?? this.activePeriod
      this.isLoading = true
      this.activeFilter = type
      this.activePeriod = period
      try {
        const query: { type: string; period: string; page: number; org_id?: number | string; date?: string } = { type, period, page }
        if (orgId !== undefined && orgId !== null && orgId !== '') query.org_id = orgId
        if (month) query.date = month
        const reply = await getRanking(query)
        const meta = (reply?.meta ?? {}) as Record<string, unknown>
        const given = (meta.pagination ?? reply?.pagination ?? {}) as Partial<Pagination>
        const pagination: Pagination = {
          current_page: Number(given.current_page ?? page) || page,
          last_page: Math.max(1, Number(given.last_page ?? 1) || 1),
          per_page: Number(given.per_page ?? this.pagination.per_page) || this.pagination.per_page,
          total: Number(given.total ?? 0) || 0,
        }
        const entries = entriesOfReply(reply)
        this.rankings = entries
        this.pagination = pagination
        this.meta = { ...pagination }
        this.myRankEntry = ((meta.ranking ?? meta.user_ranking ?? null) as RankingEntry | null) || null
        // A ranking without entries has no podium: another ranking's top three never stand in for it.
        if (pagination.current_page === 1) this.topThreeCache = entries.slice(0, 3)
        return reply
      } finally {
        this.isLoading = false
      }
    },
    async fetchAchievementEarned() {
      this.isLoadingAchievements = true
      try {
        const reply = await getAchievementEarned()
        this.achievementEarned = Number((reply?.data as { achievement_earned?: unknown } | undefined)?.achievement_earned ?? 0) || 0
        return this.achievementEarned
      } finally {
        this.isLoadingAchievements = false
      }
    },
  },
})
