import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createMemoryHistory } from 'vue-router'
import { FakeNative } from './support/fakeNative'
import { createAppRouter } from '@/router'
import { resetSettingsStoreHandle } from '@/settings/store'

let native: FakeNative
beforeEach(() => {
  resetSettingsStoreHandle()
  native = new FakeNative().install('main')
})
afterEach(() => FakeNative.uninstall())

type Stored = { token?: unknown; user?: unknown }
const MISSING = Symbol('missing')

// Store states × targets. Each row lists where the window lands for the targets in order.
const TARGETS = ['/', '/main', '/lobby', '/mini/42', '/updater', '/updater/', '/permission', '/developer', '/blocked', '/no/such']
const S = '/'
const M = '/main'
const STATES: [string, Stored, string[], boolean][] = [
  // name, stored keys, landing per target, token nulled by the guard
  ['empty store', {}, [S, S, S, S, '/updater', '/updater/', '/permission', '/developer', S, S], false],
  ['start-up defaults (empty token and user)', { token: '', user: {} }, [S, S, S, S, '/updater', '/updater/', '/permission', '/developer', S, S], false],
  ['null token', { token: null, user: { id: 1 } }, [S, S, S, S, '/updater', '/updater/', '/permission', '/developer', S, S], false],
  ['signed in', { token: 'tok', user: { id: 1 } }, [M, M, '/lobby', '/mini/42', '/updater', '/updater/', '/permission', '/developer', '/blocked', '/no/such'], false],
  ['token with an empty user object', { token: 'tok', user: {} }, [M, M, '/lobby', '/mini/42', '/updater', '/updater/', '/permission', '/developer', '/blocked', '/no/such'], false],
  ['token without a user', { token: 'tok' }, [S, S, S, S, S, S, S, S, S, S], true],
  ['token with user null', { token: 'tok', user: null }, [S, S, S, S, S, S, S, S, S, S], true],
  ['token with user false', { token: 'tok', user: false }, [S, S, S, S, S, S, S, S, S, S], true],
  ['token with user ""', { token: 'tok', user: '' }, [S, S, S, S, S, S, S, S, S, S], true],
  ['a token that is not text', { token: 42, user: { id: 1 } }, [S, S, S, S, '/updater', '/updater/', '/permission', '/developer', S, S], false],
]

describe('navigation guard', () => {
  describe.each(STATES)('%s', (_name, stored, landing, nulled) => {
    it.each(TARGETS.map((target, i) => [target, landing[i]!]))('%s lands on %s', async (target, expected) => {
      if (stored.token !== undefined) native.store().set('corvane_access_token', stored.token as never)
      if ('user' in stored) native.store().set('user', stored.user as never)
      const router = createAppRouter(createMemoryHistory())
      await router.push(target)
      expect(router.currentRoute.value.path).toBe(expected)
      const token = native.store().has('corvane_access_token') ? native.store().get('corvane_access_token') : MISSING
      expect(token).toEqual(nulled ? null : stored.token === undefined ? MISSING : stored.token)
    })
  })

  it('lets everything through to the open pages when the store cannot be opened', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {})
    native.brokenStores.set('store.json', 'unreadable')
    const router = createAppRouter(createMemoryHistory())
    await router.push('/developer')
    expect(router.currentRoute.value.path).toBe('/developer')
    await router.push('/main')
    expect(router.currentRoute.value.path).toBe('/')
  })
})
