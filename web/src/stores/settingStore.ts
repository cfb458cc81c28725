import { defineStore } from 'pinia'
import { getWebBlocker, type Envelope } from '@/api/endpoints'

export const useSettingStore = defineStore('settingStore', {
  state: () => ({
    /** Camera device id in use (set by the session page). */
    activeDevice: '',
    /** The permission page closed itself. */
    isPermissionInitiated: false,
  }),
  actions: {
    /** The backend's web-blocker list; the reply's `data` is the list. */
    fetchWebsites(): Promise<Envelope> {
      return getWebBlocker()
    },
  },
})
