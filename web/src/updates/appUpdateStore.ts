// Update state of one window: the background checks' bookkeeping and the download progress.
import { defineStore } from 'pinia'

export type UpdateCheckResult = 'update-found' | 'up-to-date' | 'error'

export const useAppUpdateStore = defineStore('appUpdateStore', {
  state: () => ({
    /** A check of the UpdateChecker is running. */
    isChecking: false,
    /** Version that the last successful check found, else null. */
    pendingVersion: null as string | null,
    /** Start of the last check, milliseconds since the epoch. */
    lastCheckedAt: 0,
    lastCheckResult: null as UpdateCheckResult | null,
  }),
  actions: {
    setChecking(value: boolean) {
      this.isChecking = value
    },
    setPendingVersion(version: string | null) {
      this.pendingVersion = version
    },
    setLastChecked(at: number) {
      this.lastCheckedAt = at
    },
    setLastCheckResult(result: UpdateCheckResult | null) {
      this.lastCheckResult = result
    },
  },
})

export type AppUpdateStore = ReturnType<typeof useAppUpdateStore>
