import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import type { VueWrapper } from '@vue/test-utils'
import { FakeNative } from './support/fakeNative'
import { installFakeShell, release, type FakeShell } from './support/fakeShell'
import { installFakeFetch } from './support/fakeFetch'
import { eventually } from './support/eventually'
import { dialog, mountRoot } from './support/mountRoot'
import { configure } from '@/config'
import { resetSettingsStoreHandle } from '@/settings/store'
import { UpdateChecker } from '@/updates/updateChecker'
import { useAppStates } from '@/stores/appStates'
import { useUserStore } from '@/stores/userStore'
import { INVITE_DELAY_MS } from '@/app/rootStartup'
import { clearError } from '@/app/errorState'
import { installFakeRealtime, uninstallFakeRealtime } from './support/fakeRealtime'
import { restoreUser } from '@/auth/account'
import { useNotificationStore } from '@/stores/notificationStore'
import { useAchievementStore } from '@/stores/achievementStore'
import { clearToasts, toasts } from '@/composables/toast'

let native: FakeNative
let shell: FakeShell
let http: ReturnType<typeof installFakeFetch>
let mounted: VueWrapper | undefined

beforeEach(() => {
  configure({ apiUrl: 'http://127.0.0.1:9' })
  resetSettingsStoreHandle()
  clearError()
  native = new FakeNative()
  shell = installFakeShell(native)
  http = installFakeFetch()
  for (const fn of ['log', 'warn', 'error', 'info'] as const) vi.spyOn(console, fn).mockImplementation(() => {})
  // No camera here: the permission page's own check must not grant it and move on.
  vi.spyOn(navigator.permissions, 'query').mockResolvedValue({ state: 'prompt' } as PermissionStatus)
})
afterEach(() => {
  mounted?.unmount()
  mounted = undefined
  UpdateChecker.stop()
  uninstallFakeRealtime()
  vi.useRealTimers()
  vi.unstubAllGlobals()
  FakeNative.uninstall()
  document.body.innerHTML = ''
})

async function start(label: string, path: string) {
  native.install(label)
  const root = await mountRoot(path)
  mounted = root.wrapper
  await eventually(() => expect(root.wrapper.find('[data-boot]').exists()).toBe(false))
  return root
}

const logged = () => native.callsOf('plugin:log|log').map((c) => c.args.message)
const signedIn = () => {
  native.store().set('corvane_access_token', 'tok')
  native.store().set('user', { id: 5, name: 'Ada' })
  native.store().set('is_camera_allowed', true)
}

describe('root start-up per window', () => {
  it('main on a fresh installation: permission page, tray, defaults, state, update checks, title bar', async () => {
    const { router, wrapper } = await start('main', '/')
    await eventually(() => expect(native.callsOf('plugin:updater|check')).toHaveLength(1))
    await eventually(() => expect(router.currentRoute.value.path).toBe('/permission'))
    expect(shell.trays.has('main-tray')).toBe(true)
    expect(logged()).toEqual(['Storage Initialize Completed', 'App State Initialize Completed', 'User Info Initialize Completed'])
    expect(Object.keys(native.storeObject())).toEqual(
      expect.arrayContaining(['presences', 'fresh', 'blocklist', 'user', 'corvane_access_token', 'blocker_presets', 'quick_start', 'pellory_enabled']),
    )
    const app = useAppStates()
    expect(app).toMatchObject({ isMainWindow: true, platform: 'linux', isFreshStart: true, isFullScreen: false })
    expect(wrapper.find('[data-titlebar]').exists()).toBe(true)
    expect(wrapper.find('[data-connecting]').exists()).toBe(false)
    for (const event of ['menu-about', 'menu-check-updates', 'menu-clear-cache', 'menu-logout', 'update-available', 'show-invite-reminder']) {
      expect(native.listenerCount(event)).toBe(1)
    }
  })

  it('updater: only the page, no tray, no defaults, no background checks and no title bar', async () => {
    shell.feed = new Error('feed unreachable')
    const { wrapper } = await start('updater', '/updater/')
    expect(wrapper.find('[data-page="updater"]').exists()).toBe(true)
    expect(wrapper.find('[data-titlebar]').exists()).toBe(false)
    await eventually(() => expect(shell.windows.has('updater')).toBe(false))
    // The feed is unreachable: main is shown and the updater window closed itself.
    expect(shell.windows.get('main')!.visible).toBe(true)
    expect(native.callsOf('plugin:tray|new')).toHaveLength(0)
    expect(native.callsOf('plugin:store|set')).toHaveLength(0)
    expect(native.callsOf('plugin:updater|check')).toHaveLength(1)
    expect(native.listenerCount('menu-about')).toBe(1)
    expect(logged()).toEqual(['Update failed: feed unreachable'])
  })

  it('mini, signed in: no title bar, whoami, user id stored, then the invite dialog after 5 seconds', async () => {
    signedIn()
    native.store().set('ai_enabled', true)
    http.on('GET /api/v1/user', { body: { data: { user_id: 77 }, meta: {} } })
    http.on('GET /api/v1/referral', { body: { data: { referral_code: 'R1' } } })
    vi.useFakeTimers({ shouldAdvanceTime: true })
    const { wrapper } = await start('mini', '/mini/3')
    await eventually(() => expect(native.storeObject().tnw_user_id).toBe(77))
    expect(useUserStore().tnwUId).toBe(77)
    expect(wrapper.find('[data-titlebar]').exists()).toBe(false)
    expect(wrapper.find('[data-connecting]').exists()).toBe(false)
    expect(logged()).toContain('No invite reminder settings found, showing InviteFriend modal')
    expect(dialog('invite')).toBeNull()
    await vi.advanceTimersByTimeAsync(INVITE_DELAY_MS)
    await eventually(() => expect(dialog('invite')).not.toBeNull())
    expect(http.sent.filter((r) => r.path === '/api/v1/referral')).toHaveLength(1)
  })

  it('a stored reminder choice keeps the dialog shut at start; show-invite-reminder opens it anyway', async () => {
    signedIn()
    native.store().set('invite_reminder_type', 'remind')
    http.on('GET /api/v1/user', { body: { data: { user_id: 77 }, meta: {} } })
    http.on('GET /api/v1/referral', { body: { data: { referral_code: 'R1' } } })
    vi.useFakeTimers({ shouldAdvanceTime: true })
    await start('main', '/main')
    await eventually(() => expect(native.storeObject().tnw_user_id).toBe(77))
    await vi.advanceTimersByTimeAsync(INVITE_DELAY_MS)
    expect(dialog('invite')).toBeNull()
    native.nativeEmit('show-invite-reminder', null)
    await eventually(() => expect(dialog('invite')).not.toBeNull())
  })

  it('signed in: subscribes to the user channels; notifications and unlocks reach their stores', async () => {
    const realtime = installFakeRealtime()
    signedIn()
    native.store().set('invite_reminder_type', 'no-remind')
    http.on('GET /api/v1/user', { body: { data: { user_id: 77 }, meta: {} } })
    const { wrapper } = await start('main', '/main')
    await eventually(() => expect(realtime.subscribed()).toEqual(['user.77', 'user.77.achievements']))
    expect(realtime.deliver('user.77', 'notification', { notification: { category: 'invite', context: 'Ada invited you' } })).toBe(1)
    expect(useNotificationStore().notifications[0]).toMatchObject({ context: 'Ada invited you' })
    expect(toasts.map((t) => t.message)).toContain('Ada invited you')
    const shown = toasts.length
    expect(realtime.deliver('user.77', 'session.deleted', { notification: { category: 'user_notification', context: 'Session removed' } })).toBe(1)
    expect(useNotificationStore().notifications[0]).toMatchObject({ context: 'Session removed' })
    expect(toasts.length).toBe(shown)
    expect(realtime.deliver('user.77.achievements', 'achievement.unlocked', { id: 3, category: 'streak', title: 'On Fire' })).toBe(1)
    expect(useAchievementStore().unlockQueue).toEqual([])
    await eventually(() => expect(wrapper.find('[data-unlock-title]').text()).toBe('On Fire'))
    expect(logged()).not.toContain('No invite reminder settings found, showing InviteFriend modal')
  })

  it('sign-out leaves the user channels; each later sign-in hears its own user once', async () => {
    const realtime = installFakeRealtime()
    signedIn()
    native.store().set('invite_reminder_type', 'no-remind')
    const me = (id: number) => ({ body: { data: { user_id: id }, meta: {} } })
    http.on('GET /api/v1/user', me(77), me(77), me(88))
    const { router } = await start('main', '/main')
    await eventually(() => expect(realtime.subscribed()).toEqual(['user.77', 'user.77.achievements']))
    const signOutAndIn = async (user: { id: number; name: string }) => {
      const stops = native.callsOf('disable_proxy').length
      native.nativeEmit('menu-logout')
      // Sign-out has run to its end: blocking ended, then the sign-in page.
      await eventually(() => {
        expect(native.callsOf('disable_proxy')).toHaveLength(stops + 1)
        expect(router.currentRoute.value.path).toBe('/')
      })
      expect(realtime.subscribed()).toEqual([])
      // What the code exchange stores, then the sign-in flow's restore and its way to the dashboard.
      native.store().set('corvane_access_token', 'tok-2')
      native.store().set('user', user)
      await restoreUser()
      await router.push('/main')
    }

    await signOutAndIn({ id: 5, name: 'Ada' })
    await eventually(() => expect(realtime.subscribed()).toEqual(['user.77', 'user.77.achievements']))
    clearToasts()
    expect(realtime.deliver('user.77', 'notification', { notification: { context: 'Once' } })).toBe(1)
    expect(realtime.deliver('user.77.achievements', 'achievement.unlocked', { id: 4, title: 'Twice?' })).toBe(1)
    expect(toasts.map((t) => t.message)).toEqual(['Once'])

    await signOutAndIn({ id: 6, name: 'Bo' })
    await eventually(() => expect(realtime.subscribed()).toEqual(['user.88', 'user.88.achievements']))
    clearToasts()
    expect(realtime.deliver('user.77', 'notification', { notification: { context: 'For Ada' } })).toBe(0)
    expect(realtime.deliver('user.88', 'notification', { notification: { context: 'For Bo' } })).toBe(1)
    expect(toasts.map((t) => t.message)).toEqual(['For Bo'])
    expect(realtime.joined).toEqual(['user.77', 'user.77.achievements', 'user.77', 'user.77.achievements', 'user.88', 'user.88.achievements'])
  })

  it("a sign-out in another window leaves this window's user channels too", async () => {
    const realtime = installFakeRealtime()
    signedIn()
    native.store().set('invite_reminder_type', 'no-remind')
    http.on('GET /api/v1/user', { body: { data: { user_id: 77 }, meta: {} } })
    shell.windows.set('mini', { visible: true, maximized: false })
    await start('mini', '/mini/12')
    await eventually(() => expect(realtime.subscribed()).toEqual(['user.77', 'user.77.achievements']))
    // What the sign-out of `main` does to the shared store.
    native.nativeDelete('user')
    await eventually(() => expect(realtime.subscribed()).toEqual([]))
    expect(realtime.deliver('user.77', 'notification', { notification: { context: 'Gone' } })).toBe(0)
  })

  it('a stored user whose token the keyring did not give: the sign-in page, a signed-out title bar, no user request', async () => {
    // The record is in store.json; the token would have come from the keyring.
    native.store().set('user', { id: 5, name: 'Ada', organizations: [{ id: 1, name: 'Acme' }] })
    native.store().set('is_camera_allowed', true)
    const { router, wrapper } = await start('main', '/main')
    await eventually(() => expect(logged()).toContain('User Info Initialize Completed'))
    expect(router.currentRoute.value.path).toBe('/')
    expect(wrapper.find('[data-page="sign-in"]').exists()).toBe(true)
    expect(useAppStates().isLoggedIn).toBe(false)
    const titleBar = wrapper.find('[data-titlebar]').text()
    expect(titleBar).not.toContain('Acme')
    expect(titleBar).not.toContain('Support')
    expect(http.sent.filter((r) => r.path === '/api/v1/user')).toHaveLength(0)
    expect(native.store().get('user')).toMatchObject({ name: 'Ada' })
    expect(native.callsOf('plugin:log|log').map((c) => c.args)).toContainEqual(
      expect.objectContaining({ level: 'warn', message: 'The stored user has no token (the keyring gave none): signed out' }),
    )
  })

  it('a failed whoami still clears connecting and skips the invite check', async () => {
    signedIn()
    http.on('GET /api/v1/user', { status: 500, body: {} })
    const { wrapper } = await start('main', '/main')
    await eventually(() => expect(wrapper.find('[data-connecting]').exists()).toBe(false))
    expect(native.storeObject().tnw_user_id).toBeUndefined()
    expect(logged()).not.toContain('No invite reminder settings found, showing InviteFriend modal')
  })

  it('main finds a session its earlier page load left running: the leaving steps run', async () => {
    native.store().set('active_session_id', 12)
    await start('main', '/')
    for (const step of ['stop_timer', 'stop_pac_server', 'stop_mitm', 'disable_proxy']) expect(native.callsOf(step)).toHaveLength(1)
    expect(native.store().has('active_session_id')).toBe(false)
  })

  it('mini does not stop a running session at its start', async () => {
    signedIn()
    native.store().set('active_session_id', 12)
    http.on('GET /api/v1/user', { body: { data: { user_id: 77 }, meta: {} } })
    await start('mini', '/mini/12')
    expect(native.callsOf('stop_timer')).toHaveLength(0)
    expect(native.store().get('active_session_id')).toBe(12)
  })
})

describe('root events', () => {
  it('menu events open the about, update and clear-cache dialogs of this window', async () => {
    await start('main', '/')
    native.nativeEmit('menu-about')
    await eventually(() => expect(dialog('about')?.textContent).toContain('Version 1.3.8'))
    native.nativeEmit('menu-clear-cache')
    await eventually(() => expect(dialog('clear-cache')).not.toBeNull())
    native.nativeEmit('menu-check-updates')
    await eventually(() => expect(dialog('update')?.textContent).toContain("You're up to date!"))
  })

  it('menu-logout signs out and lands on the sign-in page', async () => {
    signedIn()
    http.on('GET /api/v1/user', { body: { data: { user_id: 77 }, meta: {} } })
    const { router } = await start('main', '/main')
    native.nativeEmit('menu-logout')
    await eventually(() => expect(router.currentRoute.value.path).toBe('/'))
    expect(native.store().has('corvane_access_token')).toBe(false)
    expect(native.store().has('user')).toBe(false)
    expect(useAppStates().isLoggedIn).toBe(false)
    expect(native.callsOf('disable_proxy')).toHaveLength(1)
  })

  it('a release found with no session opens the forced dialog at once, without a Close button', async () => {
    shell.feed = release('1.4.0')
    await start('main', '/')
    await eventually(() => expect(dialog('update')?.textContent).toContain('A new version is available. Please update to continue.'))
    expect(document.body.querySelector('.dialog-footer')).toBeNull()
    expect(document.body.querySelector('.dialog-close')).toBeNull()
  })

  it('a release found during a session waits until the session ends, then forces the dialog', async () => {
    await start('main', '/')
    native.nativeSet('active_session_id', 31)
    shell.feed = release('1.4.0')
    native.nativeEmit('update-available', { version: '1.4.0', isInSession: true })
    await new Promise((resolve) => setTimeout(resolve, 20))
    expect(dialog('update')).toBeNull()
    native.nativeDelete('active_session_id')
    await eventually(() => expect(dialog('update')?.textContent).toContain('A new version is available. Please update to continue.'))
    expect(document.body.querySelector('.dialog-footer')).toBeNull()
  })

  it('the title bar maximises with the zoom for the screen and restores with zoom 1', async () => {
    const { wrapper } = await start('main', '/')
    Object.defineProperty(window, 'innerWidth', { configurable: true, value: 1920 })
    native.nativeEmit('menu-maximize')
    await eventually(() => expect(native.callsOf('plugin:webview|set_webview_zoom')).toHaveLength(1))
    expect(native.callsOf('plugin:webview|set_webview_zoom')[0]!.args).toEqual({ label: 'main', value: 1.41 })
    expect(useAppStates().isFullScreen).toBe(true)
    await eventually(() => expect(useAppStates().isResizing).toBe(false))
    await wrapper.find('button[title="Maximize"]').trigger('click')
    await eventually(() => expect(native.callsOf('plugin:webview|set_webview_zoom')).toHaveLength(2))
    expect(native.callsOf('plugin:webview|set_webview_zoom')[1]!.args.value).toBe(1)
    expect(shell.windows.get('main')!.maximized).toBe(false)
    expect(useAppStates().isFullScreen).toBe(false)
  })

  it('a failing maximise still removes the blank cover, and stops waiting for the resize', async () => {
    await start('main', '/')
    const waiting = new Set<unknown>()
    const add = vi.spyOn(window, 'addEventListener')
    const remove = vi.spyOn(window, 'removeEventListener')
    native.handle('plugin:window|maximize', () => {
      for (const [type, listener] of add.mock.calls) if (type === 'resize') waiting.add(listener)
      throw new Error('not allowed')
    })
    native.nativeEmit('menu-maximize')
    await eventually(() => expect(native.callsOf('plugin:window|maximize')).toHaveLength(1))
    await eventually(() => expect(useAppStates().isResizing).toBe(false))
    expect(useAppStates().isFullScreen).toBe(false)
    expect(waiting.size).toBe(1)
    const stopped = remove.mock.calls.filter(([type, listener]) => type === 'resize' && waiting.has(listener))
    expect(stopped).toHaveLength(1)
  })
})

describe('error pages', () => {
  it('an address that matches no route shows 404 with a way home', async () => {
    signedIn()
    http.on('GET /api/v1/user', { body: { data: { user_id: 77 }, meta: {} } })
    const { wrapper, router } = await start('main', '/no/such/page')
    await eventually(() => expect(wrapper.find('[data-status="404"]').exists()).toBe(true))
    expect(wrapper.find('.code').text()).toBe('404')
    expect(document.title).toBe('404 - Page Not Found')
    await wrapper.find('a.home').trigger('click')
    await eventually(() => expect(router.currentRoute.value.path).toBe('/main'))
  })

  it('an unhandled error shows 500 with its message in place of the page', async () => {
    const { showError } = await import('@/app/errorState')
    const { wrapper } = await start('main', '/')
    showError(new Error('boom'))
    await eventually(() => expect(wrapper.find('[data-status="500"]').exists()).toBe(true))
    expect(wrapper.find('.description').text()).toBe('boom')
    expect(wrapper.find('a.home').exists()).toBe(false)
    expect(document.title).toBe('500 - Internal Server Error')
  })
})
