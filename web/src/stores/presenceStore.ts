// The presence timeline shown and saved by the focus session page of this window.
import { defineStore } from 'pinia'
import type { Slot } from '@/presence/slots'

export const usePresenceStore = defineStore('presenceStore', {
  state: () => ({
    /** The slot being recorded, and the last slot that counts for the Presence Score. */
    index: 0,
    attackIndex: 0,
    /** Timeline length / 5, not rounded. */
    totalIndex: 0,
    data: [] as Slot[],
    /** A save of the record is in flight (or the last one failed). */
    isSaving: false,
  }),
  actions: {
    reset() {
      this.data = []
      this.index = 0
      this.attackIndex = 0
      this.totalIndex = 0
    },
  },
})
