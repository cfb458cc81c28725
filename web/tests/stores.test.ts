import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { FakeNative } from './support/fakeNative'
import { installFakeFetch } from './support/fakeFetch'
import { configure } from '@/config'
import { resetSettingsStoreHandle } from '@/settings/store'
import { USER_SYNC_ALERT, parseServerTime, useAppStates } from '@/stores/appStates'
import { USER_ERRORS, useUserStore } from '@/stores/userStore'
import { useNotificationStore } from '@/stores/notificationStore'
import { useSettingStore } from '@/stores/settingStore'
import { useAiStore } from '@/stores/aiStore'
import { CameraState, pageStartCheck, useAppPermission } from '@/stores/appPermission'
import { followThemePreference, useTheme } from '@/composables/theme'

const API = 'http://127.0.0.1:9'
let native: FakeNative
let http: ReturnType<typeof installFakeFetch>

beforeEach(() => {
  configure({ apiUrl: API, pelloryApi: 'http://127.0.0.1:10' })
  setActivePinia(createPinia())
  resetSettingsStoreHandle()
  native = new FakeNative().install('main')
  native.handle('plugin:log|log', () => null)
  http = installFakeFetch()
})
afterEach(() => {
  FakeNative.uninstall()
  vi.unstubAllGlobals()
})

describe('appStates', () => {
  it('counts a user record with at least one field as signed in', () => {
    const app = useAppStates()
    expect(app.isLoggedIn).toBe(false)
    app.setUserValue({ id: 1, organizations: [{ id: 4, name: 'Acme' }] })
    expect(app.isLoggedIn).toBe(true)
    expect(app.userOrg).toEqual([{ id: 4, name: 'Acme' }])
    app.setUserValue()
    expect(app.isLoggedIn).toBe(false)
    expect(app.userOrg).toEqual([])
  })

  it('syncs the organisations in order and clears the busy flag', async () => {
    const app = useAppStates()
    app.setUserValue({ organizations: [{ id: 4, name: 'Acme', role: 'x' }, { id: 9, name: 'Beta' }] })
    http.on('POST /api/v1/user/sync', { body: {} })
    await expect(app.snyc()).resolves.toBe(true)
    expect(http.sent[0]!.body).toEqual({ orgs: [{ id: 4, name: 'Acme' }, { id: 9, name: 'Beta' }] })
    expect(app.isSyncing).toBe(false)
  })

  it('shows the blocking alert when the sync fails and stays busy', async () => {
    const alert = vi.fn()
    vi.stubGlobal('alert', alert)
    const app = useAppStates()
    http.on('POST /api/v1/user/sync', { status: 500, body: { message: 'x' } })
    await expect(app.snyc()).rejects.toBe(false)
    expect(alert).toHaveBeenCalledWith(USER_SYNC_ALERT)
    expect(app.isSyncing).toBe(true)
  })
})

describe('clock offset', () => {
  const t0 = Date.UTC(2026, 2, 1, 12, 0, 0)
  const t1 = t0 + 400
  it.each([
    ['ISO text', '2026-03-01T12:02:00.000Z', 120_000 - 200],
    ['ISO text with offset', '2026-03-01T13:58:00+02:00', -120_000 - 200],
    ['milliseconds', t0 + 5_000, 5_000 - 200],
    ['milliseconds as text', String(t0 - 1_000), -1_000 - 200],
  ])('takes server_time given as %s', (_kind, serverTime, expected) => {
    const app = useAppStates()
    app.applyServerTime(serverTime, t0, t1)
    expect(app.clockOffset).toBe(expected)
    expect(app.serverNow(t0)).toBe(t0 + expected)
  })

  it.each([
    ['missing', undefined],
    ['null', null],
    ['garbage text', 'not a time'],
    ['empty text', ''],
    ['an object', { at: 1 }],
    ['NaN', Number.NaN],
  ])('leaves the offset unchanged when server_time is %s', (_kind, serverTime) => {
    const app = useAppStates()
    expect(app.clockOffset).toBe(0)
    app.applyServerTime(t0 + 3_000, t0, t0)
    app.applyServerTime(serverTime, t0, t1)
    expect(app.clockOffset).toBe(3_000)
    expect(parseServerTime(serverTime)).toBeUndefined()
  })
})

describe('userStore', () => {
  it('whoami keeps the backend user, its id and meta', async () => {
    http.on('GET /api/v1/user', { body: { data: { user_id: 42, timezone: 'Europe/Oslo' }, meta: { stats: { session_completed: 3 } } } })
    const user = useUserStore()
    const reply = await user.whoami()
    expect(reply.data.user_id).toBe(42)
    expect(user.tnwUId).toBe(42)
    expect(user.tnwUser).toEqual({ user_id: 42, timezone: 'Europe/Oslo' })
    expect(user.tnwUserMeta).toEqual({ stats: { session_completed: 3 } })
  })

  it.each([
    ['whoami', 'GET /api/v1/user', USER_ERRORS.whoami],
    ['fetchTitles', 'GET /api/v1/user/titles', USER_ERRORS.titles],
    ['deleteAvatar', 'DELETE /api/v1/user/profile/avatar', USER_ERRORS.deleteAvatar],
    ['unequipTitle', 'DELETE /api/v1/user/titles', USER_ERRORS.unequip],
  ] as const)('%s rejects with its own text', async (action, route, text) => {
    http.on(route, { status: 500, body: { message: 'server says no' } })
    await expect((useUserStore()[action] as () => Promise<unknown>)()).rejects.toBe(text)
  })

  it('fetchRanking sends nothing without an organisation and merges the ranking with one', async () => {
    const user = useUserStore()
    await expect(user.fetchRanking()).resolves.toBeNull()
    expect(http.sent).toHaveLength(0)

    user.tnwUser = { user_id: 42, avatar: 'a.png' }
    useAppStates().setOrgValue({ id: 7, name: 'Acme' })
    http.on('GET /api/v1/user/ranking', { body: { data: { rank: 3, score: 88 } } })
    await user.fetchRanking()
    expect(http.sent[0]!.query).toBe('?org_id=7')
    expect(user.tnwUser).toEqual({ user_id: 42, avatar: 'a.png', rank: 3, score: 88 })

    http.on('GET /api/v1/user/ranking', { fail: true })
    await expect(user.fetchRanking()).rejects.toBe(USER_ERRORS.ranking)
  })

  it.each([
    ['url at the top', { url: 'top.png', data: { url: 'data.png', avatar: 'av.png' } }, 'top.png'],
    ['url under data', { data: { url: 'data.png', avatar: 'av.png' } }, 'data.png'],
    ['avatar under data', { data: { avatar: 'av.png' } }, 'av.png'],
  ])('uploadAvatar takes the %s', async (_kind, reply, expected) => {
    http.on('POST /api/v1/user/profile/avatar', { body: reply })
    const user = useUserStore()
    await user.uploadAvatar(new Blob(['x']))
    expect(user.tnwUser.avatar).toBe(expected)
    expect(http.sent[0]!.body).toBeInstanceOf(FormData)
    expect((http.sent[0]!.body as FormData).has('image')).toBe(true)
  })

  it('updateProfileInfo copies the time zone only after success', async () => {
    const user = useUserStore()
    user.tnwUser = { timezone: 'UTC' }
    http.on('POST /api/v1/user/profile', { status: 422, body: { message: 'invalid' } })
    await expect(user.updateProfileInfo({ timezone: 'Asia/Tokyo' })).rejects.toEqual({ message: 'invalid' })
    expect(user.tnwUser.timezone).toBe('UTC')
    http.on('POST /api/v1/user/profile', { body: {} })
    await expect(user.updateProfileInfo({ timezone: 'Asia/Tokyo' })).resolves.toBe(true)
    expect(user.tnwUser.timezone).toBe('Asia/Tokyo')
  })

  it('titles: fetch, equip a known one, keep the old one for an unknown id, unequip', async () => {
    const user = useUserStore()
    http.on('GET /api/v1/user/titles', { body: { data: { titles: [{ id: 1, name: 'Rookie' }, { id: 2, name: 'Pro' }], equipped_title: { id: 1, name: 'Rookie' } } } })
    http.on('PUT /api/v1/user/titles', { body: {} })
    http.on('DELETE /api/v1/user/titles', { status: 204 })
    await user.fetchTitles()
    expect(user.equippedTitle).toEqual({ id: 1, name: 'Rookie' })
    await user.equipTitle(2)
    expect(user.equippedTitle).toEqual({ id: 2, name: 'Pro' })
    await user.equipTitle(99)
    expect(user.equippedTitle).toEqual({ id: 2, name: 'Pro' })
    expect(http.sent.filter((r) => r.method === 'PUT').map((r) => r.body)).toEqual([{ title_id: 2 }, { title_id: 99 }])
    await user.unequipTitle()
    expect(user.equippedTitle).toBeNull()
  })
})

describe('notificationStore', () => {
  const record = (n: number) => ({ category: 'info', context: `n${n}`, created_at: `2026-03-0${n}` })

  it.each([0, 4, 5, 6])('insert on a list of %i keeps the five newest, newest first', (size) => {
    const store = useNotificationStore()
    store.notifications = Array.from({ length: size }, (_, i) => record(size - i))
    store.insert(record(9))
    expect(store.notifications).toHaveLength(Math.min(size + 1, 5))
    expect(store.notifications[0]!.context).toBe('n9')
    expect(store.notifications.slice(1).map((r) => r.context)).toEqual(
      Array.from({ length: Math.min(size, 4) }, (_, i) => `n${size - i}`),
    )
  })

  it('fetches notifications when signed in, announcements otherwise; a failure changes nothing', async () => {
    http.on('GET /api/v1/announcement', { body: { data: [record(1)] } })
    http.on('GET /api/v1/notifications', { body: { data: [record(2), record(3)] } })
    const store = useNotificationStore()
    expect(await store.fetch()).toEqual([record(1)])
    useAppStates().setUserValue({ id: 5 })
    await store.fetch()
    expect(store.notifications.map((r) => r.context)).toEqual(['n2', 'n3'])

    http.on('GET /api/v1/notifications', { status: 500, body: { message: 'x' } })
    await expect(store.fetch()).rejects.toEqual({ message: 'x' })
    expect(store.notifications.map((r) => r.context)).toEqual(['n2', 'n3'])
  })
})

describe('settingStore', () => {
  it('fetchWebsites resolves with the whole reply', async () => {
    http.on('GET /api/v1/settings/web-blocker', { body: { data: [{ category: 'social', name: 'A', url: 'a.example' }] } })
    const store = useSettingStore()
    await expect(store.fetchWebsites()).resolves.toEqual({ data: [{ category: 'social', name: 'A', url: 'a.example' }] })
    expect(store.activeDevice).toBe('')
    expect(store.isPermissionInitiated).toBe(false)
  })
})

describe('aiStore', () => {
  const insights = [
    { category: 'weekly', text: 'w' },
    { category: 'today', text: 't' },
    { category: 'streak', text: 's' },
  ]

  it('initialize reads ai_enabled, missing counting as off', async () => {
    const ai = useAiStore()
    await ai.initialize()
    expect(ai.aiEnabled).toBe(false)
    native.store().set('ai_enabled', true)
    await ai.initialize()
    expect(ai.aiEnabled).toBe(true)
  })

  it('asks the coach once and answers the kept list afterwards; refresh asks again', async () => {
    const coach = vi.fn(() => insights)
    native.handle('ai_generate_insights', coach)
    const ai = useAiStore()
    expect(await ai.generateInsights({ session_completed: 2 })).toEqual(insights)
    expect(await ai.generateInsights({ session_completed: 2 })).toEqual(insights)
    expect(coach).toHaveBeenCalledTimes(1)
    expect(native.callsOf('ai_generate_insights')[0]!.args).toEqual({ userStats: { session_completed: 2 } })
    await ai.refreshInsights({})
    expect(coach).toHaveBeenCalledTimes(2)
    expect(ai.isLoadingInsights).toBe(false)
    expect(ai.inExecution).toBe(false)
  })

  it('answers an empty list on a coach failure, keeps the kept list and clears both flags', async () => {
    const consoleError = vi.spyOn(console, 'error').mockImplementation(() => {})
    native.handle('ai_generate_insights', () => {
      throw new Error('No active model configured in store.json')
    })
    const ai = useAiStore()
    ai.insights = []
    const pending = ai.generateInsights({})
    expect(ai.isLoadingInsights).toBe(true)
    expect(ai.inExecution).toBe(true)
    expect(await pending).toEqual([])
    expect(ai.isLoadingInsights).toBe(false)
    expect(ai.inExecution).toBe(false)
    expect(consoleError).toHaveBeenCalledWith('Failed to generate insights:', expect.anything())
  })
})

describe('appPermission', () => {
  function stubCamera(permission: string | 'throws' | undefined, media: (() => Promise<MediaStream>) | undefined) {
    const query =
      permission === undefined
        ? undefined
        : vi.fn(async () => {
            if (permission === 'throws') throw new TypeError('camera is not a permission name')
            return { state: permission }
          })
    vi.stubGlobal('navigator', {
      permissions: query ? { query } : undefined,
      mediaDevices: media ? { getUserMedia: vi.fn(media) } : undefined,
    })
  }
  const failingWith = (name: string) => () => Promise.reject(Object.assign(new Error(name), { name }))
  const logged = () => native.callsOf('plugin:log|log').map((c) => c.args.message)

  it('answers true from the stored flag without touching the camera', async () => {
    native.store().set('is_camera_allowed', true)
    const media = vi.fn(failingWith('NotFoundError'))
    stubCamera('denied', media)
    const permission = useAppPermission()
    await expect(permission.checkCameraAccess()).resolves.toBe(true)
    expect(media).not.toHaveBeenCalled()
    expect(permission.isCameraAllowed).toBe(CameraState.Unknown)
  })

  it.each([
    ['granted', CameraState.Granted, true],
    ['denied', CameraState.Denied, false],
  ] as const)('takes the permission query answer %s', async (state, code, answer) => {
    stubCamera(state, failingWith('NotFoundError'))
    const permission = useAppPermission()
    await expect(permission.checkCameraAccess()).resolves.toBe(answer)
    expect(permission.isCameraAllowed).toBe(code)
    expect(native.storeObject().is_camera_allowed).toBe(answer)
    expect(native.callsOf('plugin:store|save')).toHaveLength(1)
    expect(logged()).toEqual([`camera permission (Permissions API): ${state}`])
  })

  it('opens the camera when the query says prompt, and stops every track', async () => {
    const stop = vi.fn()
    stubCamera('prompt', async () => ({ getTracks: () => [{ stop }, { stop }] }) as unknown as MediaStream)
    const permission = useAppPermission()
    await expect(permission.checkCameraAccess()).resolves.toBe(true)
    expect(stop).toHaveBeenCalledTimes(2)
    expect(permission.isCameraAllowed).toBe(CameraState.Granted)
    expect(native.storeObject().is_camera_allowed).toBe(true)
    expect(logged()).toEqual(['camera permission (Permissions API): prompt'])
  })

  it.each([
    ['NotAllowedError', CameraState.Denied],
    ['SecurityError', CameraState.Denied],
    ['NotFoundError', CameraState.Unavailable],
    ['NotReadableError', CameraState.Unavailable],
    ['OverconstrainedError', CameraState.Unavailable],
    ['AbortError', CameraState.Unknown],
  ])('maps a camera failure %s to its state code', async (name, code) => {
    stubCamera('throws', failingWith(name))
    const permission = useAppPermission()
    await expect(permission.checkCameraAccess()).resolves.toBe(false)
    expect(permission.isCameraAllowed).toBe(code)
    expect(native.storeObject().is_camera_allowed).toBe(false)
    expect(logged()).toEqual([`getUserMedia failed: ${name}`])
  })

  it('page start check: certificate trusted only on "OK", camera from the stored flag', async () => {
    native.handle('check_certificate', () => 'NOT_OK')
    await pageStartCheck()
    const permission = useAppPermission()
    expect(permission.isCertificateInstalled).toBe(false)
    expect(permission.isCameraAllowed).toBe(CameraState.Unknown)

    native.handle('check_certificate', () => 'OK')
    native.store().set('is_camera_allowed', true)
    await pageStartCheck()
    expect(permission.isCertificateInstalled).toBe(true)
    expect(permission.isCameraAllowed).toBe(CameraState.Granted)
  })
})

describe('theme helper', () => {
  it('sets the class, stores the choice and saves at once', async () => {
    const theme = useTheme()
    await theme.setDarkMode(true)
    expect(theme.isDark.value).toBe(true)
    expect(document.documentElement.classList.contains('dark')).toBe(true)
    expect(native.storeObject().theme).toBe('dark')
    await theme.toggleDarkMode()
    expect(document.documentElement.classList.contains('dark')).toBe(false)
    expect(native.storeObject().theme).toBe('light')
    expect(native.callsOf('plugin:store|save')).toHaveLength(2)
  })

  it.each([
    ['dark', true],
    ['light', false],
    [undefined, false],
    ['purple', false],
  ])('loads the stored theme %s without writing', async (stored, dark) => {
    const theme = useTheme()
    await theme.setDarkMode(!dark)
    if (stored === undefined) native.store().delete('theme')
    else native.store().set('theme', stored)
    const setsBefore = native.callsOf('plugin:store|set').length
    await theme.loadThemePreference()
    expect(theme.isDark.value).toBe(dark)
    expect(document.documentElement.classList.contains('dark')).toBe(dark)
    expect(native.callsOf('plugin:store|set')).toHaveLength(setsBefore)
  })

  it('follows the theme that another window or a clear stores, until it stops following', async () => {
    const theme = useTheme()
    await theme.setDarkMode(false)
    const stop = await followThemePreference()
    native.nativeSet('theme', 'dark')
    expect(theme.isDark.value).toBe(true)
    expect(document.documentElement.classList.contains('dark')).toBe(true)
    native.nativeSet('theme', 'light')
    expect(document.documentElement.classList.contains('dark')).toBe(false)
    native.nativeSet('theme', 'dark')
    await native.window('main').invoke('plugin:store|clear', { path: 'store.json' })
    await vi.waitFor(() => expect(document.documentElement.classList.contains('dark')).toBe(false))
    stop()
    native.nativeSet('theme', 'dark')
    expect(document.documentElement.classList.contains('dark')).toBe(false)
  })
})
