// The signed-in user's session history, one page at a time.
import { defineStore } from 'pinia'
import { getHistory, type Envelope } from '@/api/endpoints'

export interface HistoryRow {
  participant_id: number | string
  date?: string
  type?: string
  duration?: string | number
  ffs?: string | number
  presence?: number | string
  presence_data?: (number | null)[]
  joined_at?: string
  time_end?: string
  [field: string]: unknown
}

export interface HistoryMeta {
  pagination?: { current_page?: number; total?: number; [field: string]: unknown }
  [field: string]: unknown
}

export const useHistoryStore = defineStore('historyStore', {
  state: () => ({
    histories: [] as HistoryRow[],
    history_meta: {} as HistoryMeta,
  }),
  actions: {
    /** Reads one page; the last page read is kept. Failures reach the caller. */
    async fetch(page = 1, perPage = 5): Promise<Envelope> {
      const reply = await getHistory(page, perPage)
      this.histories = Array.isArray(reply?.data) ? (reply.data as HistoryRow[]) : []
      this.history_meta = reply?.meta && typeof reply.meta === 'object' ? (reply.meta as HistoryMeta) : {}
      return reply
    },
  },
})
