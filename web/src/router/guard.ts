// The navigation guard of every window: signed-out windows may only see the sign-in page and the
// few pages that work without an account; a signed-in window skips the sign-in page.
import type { RouteLocationNormalized, RouteLocationRaw, Router } from 'vue-router'
import { openSettingsStore, type AppSettingsStore } from '@/settings/store'

/** Paths a signed-out window may open. */
export const OPEN_PATHS: readonly string[] = ['/', '/updater', '/updater/', '/permission', '/developer']

function hasToken(token: unknown): token is string {
  return typeof token === 'string' && token !== ''
}

function userMissing(user: unknown): boolean {
  return user === undefined || user === null || user === false || user === ''
}

/**
 * Decides one route change: true lets it go ahead, a location redirects. A stored token without
 * a user record is dropped (null is written) and the window goes to the sign-in page.
 */
export async function decideNavigation(
  to: Pick<RouteLocationNormalized, 'path'>,
  store: Pick<AppSettingsStore, 'get' | 'set'>,
): Promise<true | RouteLocationRaw> {
  const token = await store.get('corvane_access_token')
  const user = await store.get('user')
  if (userMissing(user) && hasToken(token)) {
    await store.set('corvane_access_token', null)
    return to.path === '/' ? true : '/'
  }
  if (hasToken(token)) return to.path === '/' ? '/main' : true
  return OPEN_PATHS.includes(to.path) ? true : '/'
}

export function installNavigationGuard(router: Router, openStore: () => Promise<AppSettingsStore> = openSettingsStore): void {
  router.beforeEach(async (to) => {
    let store: AppSettingsStore
    try {
      store = await openStore()
    } catch (error) {
      // Without the store nobody counts as signed in.
      console.error('navigation guard could not open the settings store:', error)
      return OPEN_PATHS.includes(to.path) ? true : '/'
    }
    try {
      return await decideNavigation(to, store)
    } catch (error) {
      console.error('navigation guard failed:', error)
      return OPEN_PATHS.includes(to.path) ? true : '/'
    }
  })
}
