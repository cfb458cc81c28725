import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { FakeNative } from './support/fakeNative'
import { installFakeFetch } from './support/fakeFetch'
import { configure } from '@/config'
import { resetSettingsStoreHandle } from '@/settings/store'
import { useAppStates, USER_SYNC_ALERT } from '@/stores/appStates'
import { BROWSER_FAILED, cancelSignIn, signIn, SIGN_IN_FAILED, SIGNED_IN_DELAY_MS } from '@/auth/signIn'
import { signOut } from '@/auth/account'
import { codeChallengeS256 } from '@/auth/pkce'
import { clearToasts, toasts } from '@/composables/toast'

const OAUTH = 'http://127.0.0.1:47804'
const CLIENT = '6f1d2c3b-4a59-4e8f-9b7a-2d3c4e5f6a71'
const REDIRECT = 'http://localhost:4000/callback'
const USER = { id: 101, name: 'Ava', organizations: [{ id: 12, name: 'Northwind' }, { id: 14, name: 'Harbor' }] }

let native: FakeNative
let http: ReturnType<typeof installFakeFetch>
let router: { push: ReturnType<typeof vi.fn> }
let exchange: (args: Record<string, unknown>) => unknown

/** Lets promises and real I/O (crypto, the fake bridge) run until the check passes. */
async function until(check: () => void, turns = 2000): Promise<void> {
  for (let i = 0; ; i++) {
    try {
      check()
      return
    } catch (error) {
      if (i >= turns) throw error
      await new Promise((resolve) => setImmediate(resolve))
    }
  }
}

beforeEach(() => {
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] })
  configure({ apiUrl: 'http://127.0.0.1:9', pelloryApi: 'http://127.0.0.1:10', oauthUrl: OAUTH, oauthClientId: CLIENT, redirectUrl: REDIRECT })
  setActivePinia(createPinia())
  resetSettingsStoreHandle()
  clearToasts()
  native = new FakeNative().install('main')
  http = installFakeFetch()
  http.on('POST /api/v1/user/sync', { body: {} })
  http.on('GET /api/v1/settings/web-blocker', { body: { data: [] } })
  router = { push: vi.fn(async () => undefined) }
  exchange = () => {
    native.nativeSet('corvane_access_token', 'tok-1')
    native.nativeSet('corvane_refresh_token', null)
    native.nativeSet('user', USER)
    return null
  }
  native
    .handle('plugin:oauth|start', () => 4000)
    .handle('plugin:oauth|cancel', () => null)
    .handle('plugin:opener|open_url', () => null)
    .handle('plugin:log|log', () => null)
    .handle('exchange_code_for_token', (args) => exchange(args))
  for (const stop of ['stop_pac_server', 'stop_mitm', 'disable_proxy']) native.handle(stop, () => null)
  vi.stubGlobal('alert', vi.fn())
  for (const fn of ['log', 'warn', 'error'] as const) vi.spyOn(console, fn).mockImplementation(() => {})
})

afterEach(async () => {
  await cancelSignIn()
  vi.useRealTimers()
  vi.unstubAllGlobals()
  FakeNative.uninstall()
})

/** Starts a flow and answers what the browser was sent to. */
async function startFlow() {
  await signIn(router)
  const opened = native.callsOf('plugin:opener|open_url')
  expect(opened).toHaveLength(1)
  const url = new URL(String(opened[0]!.args.url))
  return { url, state: url.searchParams.get('state')! }
}

const redirect = (query: string) => native.nativeEmit('oauth://url', `${REDIRECT}?${query}`)
const exchanges = () => native.callsOf('exchange_code_for_token')
const cancels = () => native.callsOf('plugin:oauth|cancel').map((c) => c.args.port)

describe('sign-in flow', () => {
  it('opens the authorize page with state and S256 challenge, exchanges the code with the verifier, and lands on /main after 3 s', async () => {
    native.store().set('pellory_enabled', true)
    http.on('GET /api/user', { body: { data: { user_id: 7, organizations: [] } } })
    const { url, state } = await startFlow()

    expect(url.origin + url.pathname).toBe(`${OAUTH}/oauth/authorize`)
    expect([...url.searchParams.keys()]).toEqual(['client_id', 'redirect_uri', 'response_type', 'state', 'code_challenge', 'code_challenge_method'])
    expect(url.searchParams.get('client_id')).toBe(CLIENT)
    expect(url.searchParams.get('redirect_uri')).toBe(REDIRECT)
    expect(url.searchParams.get('response_type')).toBe('code')
    expect(url.searchParams.get('code_challenge_method')).toBe('S256')
    expect(state).toMatch(/^[A-Za-z0-9_-]{43}$/)
    const start = native.callsOf('plugin:oauth|start')[0]!.args.config as Record<string, unknown>
    expect(start.ports).toEqual([4000])
    expect(String(start.response)).toContain('<title>Login Successful</title>')
    expect(String(start.response)).not.toMatch(/<script|<a\s/i)
    const app = useAppStates()
    expect(app.isAuthenticating).toBe(true)

    redirect(`code=abc&state=${state}`)
    await until(() => expect(http.sent.some((r) => r.path === '/api/v1/user/sync')).toBe(true))
    await until(() => expect(app.isAuthSuccess).toBe(true))

    const args = exchanges()[0]!.args as { code: string; codeVerifier: string }
    expect(args.code).toBe('abc')
    expect(await codeChallengeS256(args.codeVerifier)).toBe(url.searchParams.get('code_challenge'))
    expect(http.sent.find((r) => r.path === '/api/v1/user/sync')!.body).toEqual({
      orgs: [{ id: 12, name: 'Northwind' }, { id: 14, name: 'Harbor' }],
    })
    // The OKR service is asked twice: by restoreUser's organisation choice and by the second one.
    expect(http.sent.filter((r) => r.path === '/api/user')).toHaveLength(2)
    expect(app).toMatchObject({ isAuthenticating: false, isExchangingToken: true, token: 'tok-1' })
    expect(app.organization).toMatchObject({ id: 12 })

    await vi.advanceTimersByTimeAsync(SIGNED_IN_DELAY_MS - 1)
    expect(router.push).not.toHaveBeenCalled()
    await vi.advanceTimersByTimeAsync(1)
    await until(() => expect(cancels()).toEqual([4000]))
    expect(router.push).toHaveBeenCalledWith('/main')
    expect(app.isExchangingToken).toBe(false)
  })

  it('takes only the first redirect, and a second click while waiting opens no second browser page', async () => {
    const { state } = await startFlow()
    await signIn(router)
    expect(native.callsOf('plugin:opener|open_url')).toHaveLength(1)
    expect(native.callsOf('plugin:oauth|start')).toHaveLength(1)

    redirect(`code=first&state=${state}`)
    redirect(`code=second&state=${state}`)
    await until(() => expect(useAppStates().isAuthSuccess).toBe(true))
    redirect(`code=third&state=${state}`)
    await vi.advanceTimersByTimeAsync(SIGNED_IN_DELAY_MS)
    expect(exchanges().map((c) => c.args.code)).toEqual(['first'])
  })

  it.each([
    ['another state', (state: string) => `code=forged&state=${state}x`],
    ['no state', () => 'code=forged'],
    ['an error with another state', () => 'error=access_denied&state=nope'],
  ])('refuses a redirect with %s and keeps waiting for its own', async (_name, query) => {
    const { state } = await startFlow()
    redirect(query(state))
    await vi.advanceTimersByTimeAsync(0)
    const app = useAppStates()
    expect(exchanges()).toHaveLength(0)
    expect(app).toMatchObject({ isAuthenticating: true, handled: false })
    expect(cancels()).toEqual([])

    redirect(`code=good&state=${state}`)
    await until(() => expect(app.isAuthSuccess).toBe(true))
    expect(exchanges().map((c) => c.args.code)).toEqual(['good'])
  })

  it('ends the flow quietly on an error redirect', async () => {
    const { state } = await startFlow()
    native.store().set('corvane_access_token', 'untouched')
    redirect(`error=access_denied&state=${state}`)
    const app = useAppStates()
    await until(() => expect(app.isAuthenticating).toBe(false))
    await until(() => expect(cancels()).toEqual([4000]))
    expect(app).toMatchObject({ isAuthSuccess: false, isExchangingToken: false, handled: true })
    expect(exchanges()).toHaveLength(0)
    expect(toasts).toHaveLength(0)
    expect(router.push).not.toHaveBeenCalled()
    expect(native.store().get('corvane_access_token')).toBe('untouched')
  })

  it.each([
    ['the exchange fails', () => {
      exchange = () => {
        throw new Error('OAuth error: invalid_grant - code expired')
      }
    }, 'OAuth error: invalid_grant - code expired'],
    ['the user sync fails', () => http.on('POST /api/v1/user/sync', { status: 500, body: { message: 'down' } }), 'the user sync failed'],
    ['the exchange stores no user', () => {
      exchange = () => {
        native.nativeSet('corvane_access_token', 'tok-1')
        native.nativeSet('user', {})
        return null
      }
    }, 'no user record'],
  ])('when %s: error toast, error log, sign-out and the flow ends', async (_name, arrange, logged) => {
    arrange()
    const { state } = await startFlow()
    redirect(`code=abc&state=${state}`)
    const app = useAppStates()
    await until(() => expect(router.push).toHaveBeenCalledWith('/'))
    await until(() => expect(app.isAuthenticating).toBe(false))

    expect(toasts.map((t) => [t.kind, t.message])).toEqual([['error', SIGN_IN_FAILED]])
    const errors = native.callsOf('plugin:log|log').filter((c) => c.args.level === 'error').map((c) => String(c.args.message))
    expect(errors).toHaveLength(1)
    expect(errors[0]).toContain(logged)
    expect(errors[0]).not.toContain('tok-1')
    for (const key of ['corvane_access_token', 'corvane_refresh_token', 'user', 'organization']) {
      expect(native.store().has(key)).toBe(false)
    }
    expect(native.calls.map((c) => c.cmd).filter((c) => ['stop_pac_server', 'stop_mitm', 'disable_proxy'].includes(c))).toEqual([
      'stop_pac_server',
      'stop_mitm',
      'disable_proxy',
    ])
    expect(app).toMatchObject({ isExchangingToken: false, isAuthSuccess: false, isLoggedIn: false })
    expect(cancels()).toContain(4000)
    if (_name === 'the user sync fails') expect(globalThis.alert).toHaveBeenCalledWith(USER_SYNC_ALERT)
  })

  it.each([
    [
      'the listener cannot start',
      'Failed to start OAuth listener: no free port among 4000 (Address already in use (os error 98))',
      'Sign-in could not start: Tarnwell could not listen on port 4000. Another program may be using it.',
      0,
    ],
    ['the browser cannot be opened', 'xdg-open failed with exit code 3', BROWSER_FAILED, 1],
  ])('when %s the flow ends, says why in a toast and the log, and the listener is stopped', async (name, failure, shown, pages) => {
    const fail = () => {
      throw new Error(failure)
    }
    if (name === 'the listener cannot start') native.handle('plugin:oauth|start', fail)
    else native.handle('plugin:opener|open_url', fail)
    expect(await signIn(router)).toBe(false)
    const app = useAppStates()
    expect(app.isAuthenticating).toBe(false)
    expect(cancels()).toEqual([4000])
    expect(console.error).toHaveBeenCalledWith('Error starting OAuth server:', expect.anything())
    expect(native.listenerCount('oauth://url')).toBe(0)
    expect(toasts.map((t) => [t.kind, t.message])).toEqual([['error', shown]])
    const logged = native.callsOf('plugin:log|log').map((c) => [c.args.level, c.args.message])
    expect(logged).toEqual([['error', `Sign-in could not start: ${failure}`]])
    expect(native.callsOf('plugin:opener|open_url')).toHaveLength(pages)
  })

  it('"Try Again" ends the pending flow: its late redirect is not taken, and a new flow starts afresh', async () => {
    const first = await startFlow()
    await cancelSignIn()
    expect(useAppStates()).toMatchObject({ isAuthenticating: false, handled: false })
    expect(native.listenerCount('oauth://url')).toBe(0)

    await signIn(router)
    const second = new URL(String(native.callsOf('plugin:opener|open_url')[1]!.args.url)).searchParams.get('state')!
    expect(second).not.toBe(first.state)
    redirect(`code=late&state=${first.state}`)
    redirect(`code=fresh&state=${second}`)
    await until(() => expect(useAppStates().isAuthSuccess).toBe(true))
    expect(exchanges().map((c) => c.args.code)).toEqual(['fresh'])
  })
})

describe('signOut', () => {
  it('runs all three stops even when one fails, then leaves for /', async () => {
    native.store().set('corvane_access_token', 'tok')
    native.store().set('user', USER)
    native.store().set('organization', { id: 12 })
    native.store().set('theme', 'dark')
    native.handle('stop_pac_server', () => {
      throw new Error('not running')
    })
    native.handle('stop_mitm', () => {
      throw new Error('also not running')
    })
    useAppStates().setUserValue(USER)
    await signOut(router)
    expect(native.calls.map((c) => c.cmd).filter((c) => !c.startsWith('plugin:'))).toEqual(['stop_pac_server', 'stop_mitm', 'disable_proxy'])
    expect(router.push).toHaveBeenCalledWith('/')
    expect(Object.keys(native.storeObject())).toEqual(['theme'])
    expect(useAppStates()).toMatchObject({ isLoggedIn: false, token: '' })
  })
})
