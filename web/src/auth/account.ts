// The signed-in user on the pages: restoring it at page start and signing out. The sign-in flow
// and the organisation choice build on these two.
import type { Router } from 'vue-router'
import { invoke } from '@/native'
import { openSettingsStore, saveWebsites } from '@/settings/store'
import { useAppStates } from '@/stores/appStates'
import { useSettingStore } from '@/stores/settingStore'

function isFilledObject(value: unknown): value is Record<string, unknown> {
  return value !== null && typeof value === 'object' && !Array.isArray(value) && Object.keys(value).length > 0
}

/**
 * Takes the stored user into the page state. A stored user record with at least one field means
 * signed in: the record and the token are copied into appStates and the web-blocker list is
 * refreshed in the background. Otherwise nothing changes.
 */
export async function restoreUser(): Promise<void> {
  const store = await openSettingsStore()
  const user = await store.get('user')
  const token = await store.get('corvane_access_token')
  if (!isFilledObject(user)) return
  const appStates = useAppStates()
  appStates.setUserValue(user)
  appStates.setAuthToken(typeof token === 'string' ? token : '')
  useSettingStore()
    .fetchWebsites()
    .then(async (reply) => {
      if (Array.isArray(reply?.data) && reply.data.length > 0) await saveWebsites(reply.data)
    })
    .catch((error) => console.warn('could not refresh the web-blocker list:', error))
}

/**
 * Signs out: removes the credentials, the user and the organisation, ends any site blocking
 * (each stop is tried even when an earlier one fails) and goes to the sign-in page.
 */
export async function signOut(router?: Pick<Router, 'push'>): Promise<void> {
  const store = await openSettingsStore()
  for (const key of ['corvane_access_token', 'corvane_refresh_token', 'user', 'organization'] as const) {
    await store.delete(key)
  }
  useAppStates().setUserValue({})
  await store.save()
  for (const step of ['stop_pac_server', 'stop_mitm', 'disable_proxy'] as const) {
    try {
      await invoke(step)
    } catch (error) {
      console.error(`${step} failed during sign-out:`, error)
    }
  }
  await router?.push('/')
}
