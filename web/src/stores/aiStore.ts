// The coach's state of one window.
import { defineStore } from 'pinia'
import { getModels, type Envelope } from '@/api/endpoints'
import { invoke, type Insight, type JsonValue } from '@/native'
import { openSettingsStore } from '@/settings/store'

export const useAiStore = defineStore('aiStore', {
  state: () => ({
    aiEnabled: false,
    /** A coach call is running. */
    inExecution: false,
    insights: [] as Insight[],
    isLoadingInsights: false,
  }),
  actions: {
    /** Takes the coach switch from the store (missing counts as off). */
    async initialize(): Promise<void> {
      const store = await openSettingsStore()
      this.aiEnabled = (await store.get('ai_enabled')) === true
    },
    /** The model catalogue; failures reach the caller. */
    fetch(): Promise<Envelope> {
      return getModels()
    },
    /** The kept insights, or new ones from the coach when none are kept. */
    async generateInsights(stats: JsonValue = {}): Promise<Insight[]> {
      if (this.insights.length > 0) return this.insights
      return this.askForInsights(stats)
    },
    /** Forgets the kept insights and asks the coach again. */
    async refreshInsights(stats: JsonValue = {}): Promise<Insight[]> {
      this.insights = []
      return this.askForInsights(stats)
    },
    async askForInsights(stats: JsonValue): Promise<Insight[]> {
      this.isLoadingInsights = true
      this.inExecution = true
      try {
        const insights = await invoke('ai_generate_insights', { userStats: stats ?? {} })
        this.insights = Array.isArray(insights) ? insights : []
        return this.insights
      } catch (error) {
        console.error('Failed to generate insights:', error)
        return []
      } finally {
        this.isLoadingInsights = false
        this.inExecution = false
      }
    },
  },
})
