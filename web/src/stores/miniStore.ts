// State of the mini window that lives as long as the window.
import { defineStore } from 'pinia'

export const useMiniStore = defineStore('miniStore', {
  state: () => ({
    participants: [] as unknown[],
    isMusicExpanded: false,
  }),
})
