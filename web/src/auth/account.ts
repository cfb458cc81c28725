// The signed-in user on the pages: restoring it at page start, choosing the organisation the
// user works in, and signing out.
import type { Router } from 'vue-router'
import { invoke, logWarn, type JsonObject } from '@/native'
import { leaveUserChannels } from '@/app/userChannels'
import { openSettingsStore, saveWebsites } from '@/settings/store'
import { useAppStates, type Organization } from '@/stores/appStates'
import { usePelloryStore } from '@/stores/pelloryStore'
import { useSettingStore } from '@/stores/settingStore'

function isFilledObject(value: unknown): value is Record<string, unknown> {
  return value !== null && typeof value === 'object' && !Array.isArray(value) && Object.keys(value).length > 0
}

function isObject(value: unknown): value is JsonObject {
  return value !== null && typeof value === 'object' && !Array.isArray(value)
}

const sameId = (a: unknown, b: unknown): boolean =>
  a !== undefined && a !== null && b !== undefined && b !== null && String(a) === String(b)

/**
 * Takes the stored user into the page state. A stored user record with at least one field and a
 * token means signed in: the record and the token are copied into appStates, the web-blocker list
 * is refreshed in the background and the organisation is chosen. Otherwise nothing changes.
 */
export async function restoreUser(): Promise<void> {
  const store = await openSettingsStore()
  const user = await store.get('user')
  const token = await store.get('corvane_access_token')
  if (!isFilledObject(user)) return
  // The token is kept in the desktop's keyring, the user record in the file: a keyring that stayed
  // locked (its prompt dismissed) gives no token. Such a start is signed out, as the navigation
  // guard already decided; the record stays for a start whose keyring opens.
  if (typeof token !== 'string' || token === '') {
    await logWarn('The stored user has no token (the keyring gave none): signed out')
    return
  }
  const appStates = useAppStates()
  appStates.setUserValue(user)
  appStates.setAuthToken(typeof token === 'string' ? token : '')
  useSettingStore()
    .fetchWebsites()
    .then(async (reply) => {
      if (Array.isArray(reply?.data) && reply.data.length > 0) await saveWebsites(reply.data)
    })
    .catch((error) => console.warn('could not refresh the web-blocker list:', error))
  await chooseOrganization()
}

/**
 * Sets the organisation the pages work in. Given one, it is stored and used. Given none, the
 * stored one stays while the user is still a member of it (with the `uuid` the OKR sync added);
 * otherwise the user's first organisation replaces it. With the OKR integration on, the
 * organisation is then matched in the OKR service.
 */
export async function chooseOrganization(organization?: Organization | null): Promise<void> {
  const appStates = useAppStates()
  appStates.isSyncing = true
  try {
    const store = await openSettingsStore()
    if (organization) {
      await store.set('organization', organization as JsonObject)
      appStates.setOrgValue(organization)
    } else {
      const stored = await store.get('organization')
      if (isObject(stored) && appStates.userOrg.some((entry) => sameId(entry?.id, stored.id))) {
        appStates.setOrgValue(stored as Organization)
      } else {
        const first = appStates.userOrg[0]
        if (first) {
          await store.set('organization', first as JsonObject)
          appStates.setOrgValue(first)
        } else {
          // A user without organisations: nothing to choose, and nothing left from before.
          await store.delete('organization')
          appStates.setOrgValue({})
        }
      }
    }
    if ((await store.get('pellory_enabled')) === true) {
      const pellory = usePelloryStore()
      pellory.isPelloryEnabled = true
      await pellory.sync()
    }
    await store.save()
  } finally {
    appStates.isSyncing = false
  }
}

function clearSignedInState(): void {
  const appStates = useAppStates()
  appStates.setUserValue({})
  appStates.setAuthToken('')
  appStates.setOrgValue({})
}

/** The three stops that end any site blocking, in order. */
export const BLOCKING_STOPS = ['stop_pac_server', 'stop_mitm', 'disable_proxy'] as const

/**
 * Signs out: leaves the user's realtime channels, removes the credentials, the user and the
 * organisation, ends any site blocking (each stop is tried even when an earlier one fails) and
 * goes to the sign-in page.
 */
export async function signOut(router?: Pick<Router, 'push'>): Promise<void> {
  leaveUserChannels()
  try {
    const store = await openSettingsStore()
    for (const key of ['corvane_access_token', 'corvane_refresh_token', 'user', 'organization'] as const) {
      await store.delete(key)
    }
    clearSignedInState()
    await store.save()
  } catch (error) {
    console.error('Sign-out could not clear the stored account:', error)
  } finally {
    clearSignedInState()
  }
  for (const step of BLOCKING_STOPS) {
    try {
      await invoke(step)
    } catch (error) {
      console.error(`${step} failed during sign-out:`, error)
    }
  }
  await router?.push('/')
}
