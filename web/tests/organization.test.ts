import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { FakeNative } from './support/fakeNative'
import { installFakeFetch } from './support/fakeFetch'
import { configure } from '@/config'
import { resetSettingsStoreHandle } from '@/settings/store'
import { useAppStates } from '@/stores/appStates'
import { usePelloryStore } from '@/stores/pelloryStore'
import { chooseOrganization, restoreUser } from '@/auth/account'

const ORGS = [{ id: 12, name: 'Northwind' }, { id: 14, name: 'Harbor' }]
let native: FakeNative
let http: ReturnType<typeof installFakeFetch>

beforeEach(() => {
  configure({ apiUrl: 'http://127.0.0.1:9', pelloryApi: 'http://127.0.0.1:10' })
  setActivePinia(createPinia())
  resetSettingsStoreHandle()
  native = new FakeNative().install('main')
  native.handle('plugin:log|log', () => null)
  http = installFakeFetch()
  http.on('GET /api/v1/settings/web-blocker', { body: { data: [{ category: 'social', name: 'X', url: 'x.com' }] } })
  for (const fn of ['log', 'warn', 'error'] as const) vi.spyOn(console, fn).mockImplementation(() => {})
})
afterEach(() => {
  FakeNative.uninstall()
  vi.unstubAllGlobals()
})

const signedInUser = () => {
  native.store().set('user', { id: 101, name: 'Ava', organizations: ORGS })
  native.store().set('corvane_access_token', 'tok')
}

describe('restoreUser and chooseOrganization', () => {
  it.each([
    ['a stored organisation the user left is replaced by the first one', { id: 99, name: 'Gone' }, ORGS[0]],
    ['no stored organisation gives the first one', undefined, ORGS[0]],
    ['a stored organisation the user still belongs to stays, uuid and all', { id: 14, name: 'Harbor', uuid: 'u-14' }, { id: 14, name: 'Harbor', uuid: 'u-14' }],
    ['a stored organisation that is not an object is replaced', 'Harbor', ORGS[0]],
  ])('%s', async (_name, stored, expected) => {
    signedInUser()
    if (stored !== undefined) native.store().set('organization', stored)
    await restoreUser()
    const app = useAppStates()
    expect(app).toMatchObject({ isLoggedIn: true, token: 'tok', isSyncing: false })
    expect(app.organization).toEqual(expected)
    expect(native.store().get('organization')).toEqual(expected)
  })

  it('leaves a signed-out window alone', async () => {
    native.store().set('user', {})
    native.store().set('organization', { id: 99 })
    await restoreUser()
    expect(useAppStates().isLoggedIn).toBe(false)
    expect(native.store().get('organization')).toEqual({ id: 99 })
    expect(http.sent).toHaveLength(0)
  })

  it('stores a chosen organisation and makes it the page one', async () => {
    signedInUser()
    await restoreUser()
    await chooseOrganization(ORGS[1])
    expect(useAppStates().organization).toEqual(ORGS[1])
    expect(native.store().get('organization')).toEqual(ORGS[1])
  })

  it('keeps the fetched web-blocker list when it is not empty', async () => {
    signedInUser()
    await restoreUser()
    await vi.waitFor(() => expect(native.store().get('websites')).toEqual([{ category: 'social', name: 'X', url: 'x.com' }]))
  })
})

describe('pelloryStore', () => {
  const okrUser = (organizations: unknown[]) =>
    http.on('GET /api/user', { body: { data: { user_id: 'okr-7', organizations } } })

  it.each([
    ['the text "12" matches the number 12', '12', true],
    ['the number 12 matches', 12, true],
    ['13 does not match', 13, false],
    ['a missing vantrel_id does not match', undefined, false],
  ])('vantrel_id: %s', async (_name, vantrelId, matches) => {
    native.store().set('organization', { id: 12, name: 'Northwind' })
    okrUser([{ vantrel_id: 99, uuid: 'other' }, { vantrel_id: vantrelId, uuid: 'uuid-12' }])
    const pellory = usePelloryStore()
    await expect(pellory.sync()).resolves.toBe(true)
    expect(pellory.isPelloryReady).toBe(true)
    expect(native.store().get('pellory_ready')).toBe(true)
    expect(pellory.orgIsNotSync).toBe(!matches)
    expect(native.store().get('organization')).toEqual(matches ? { id: 12, name: 'Northwind', uuid: 'uuid-12' } : { id: 12, name: 'Northwind' })
    const request = http.sent.at(-1)!
    expect(request.headers).toEqual({ Accept: 'application/json', Authorization: 'Bearer ' })
  })

  it('sends the kept user id and uuid with the huddle and task requests', async () => {
    native.store().set('organization', { id: 12 })
    useAppStates().setAuthToken('tok')
    okrUser([{ vantrel_id: '12', uuid: 'uuid-12' }])
    http.on('GET /api/huddles', { body: { data: [] } })
    http.on('GET /api/task_priorities', { body: { data: [] } })
    const pellory = usePelloryStore()
    await pellory.sync()
    await pellory.fetchHuddles()
    await pellory.fetchTasks(5, '2026-03-02', 'daily')
    await pellory.fetchTasks(5, { from: '2026-03-02', to: '2026-03-08' }, 'weekly')
    const [huddles, daily, weekly] = http.sent.slice(-3)
    expect(huddles!.headers).toEqual({ Accept: 'application/json', Authorization: 'Bearer tok', Organizationuuid: 'uuid-12' })
    expect(huddles!.query).toBe('?user_id=okr-7')
    expect(new URLSearchParams(daily!.query).toString()).toBe('huddle_id=5&user_id=okr-7&priority_date=2026-03-02&eager_loads=task.assignee')
    expect(new URLSearchParams(weekly!.query).toString()).toBe(
      'huddle_id=5&user_id=okr-7&or_earlier_priority_date=2026-03-08&by_week=true&eager_loads=task.assignee',
    )
  })

  it.each([
    ['401 in status turns the integration off', { status: 401, body: { status: 401, message: 'Unauthenticated.' } }, true],
    ['401 in statusCode turns the integration off', { status: 401, body: { statusCode: 401 } }, true],
    ['401 without the status in the body changes nothing', { status: 401, body: { message: 'Unauthenticated.' } }, false],
    ['a server error changes nothing', { status: 503, body: { status: 503 } }, false],
    ['no reply changes nothing', { fail: true }, false],
  ])('%s', async (_name, reply, off) => {
    native.store().set('pellory_enabled', true)
    native.store().set('pellory_ready', true)
    http.on('GET /api/user', reply)
    const pellory = usePelloryStore()
    pellory.isPelloryEnabled = true
    pellory.isPelloryReady = true
    await expect(pellory.sync()).resolves.toBe(false)
    expect(pellory.isPelloryEnabled).toBe(!off)
    expect(pellory.isPelloryReady).toBe(!off)
    expect(native.store().get('pellory_enabled')).toBe(!off)
    expect(native.store().get('pellory_ready')).toBe(!off)
  })

  it('with the integration on, the organisation choice syncs and carries the uuid to the page', async () => {
    signedInUser()
    native.store().set('pellory_enabled', true)
    okrUser([{ vantrel_id: '12', uuid: 'uuid-12' }])
    await restoreUser()
    const pellory = usePelloryStore()
    expect(pellory.isPelloryEnabled).toBe(true)
    expect(pellory.organizationUuid).toBe('uuid-12')
    expect(useAppStates().organization).toEqual({ id: 12, name: 'Northwind', uuid: 'uuid-12' })
  })
})
