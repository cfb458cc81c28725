// @vitest-environment node
import { afterAll, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest'
import { eventually } from './support/eventually'
import { createPinia, setActivePinia } from 'pinia'
import { ScriptedServer, type ScriptedReply } from './support/httpServer'
import { configure } from '@/config'
import { apiRequest, resolveAddress, withQuery } from '@/api/request'
import { useAppStates } from '@/stores/appStates'

const backend = new ScriptedServer()
const okr = new ScriptedServer()
const foreign = new ScriptedServer()

beforeAll(async () => {
  await Promise.all([backend.start(), okr.start(), foreign.start()])
})
afterAll(async () => {
  await Promise.all([backend.stop(), okr.stop(), foreign.stop()])
})
beforeEach(() => {
  backend.reset()
  okr.reset()
  foreign.reset()
  configure({ apiUrl: backend.url, pelloryApi: okr.url })
  setActivePinia(createPinia())
  useAppStates().setAuthToken('tok-123')
})

type Settle = { resolves: unknown } | { rejects: unknown } | { rejectsWithTransportError: true }

const DROP: ScriptedReply = { drop: true }
const cases: [string, string, ScriptedReply[], Settle, number][] = [
  ['GET 200', 'GET', [{ body: { data: [1] } }], { resolves: { data: [1] } }, 1],
  ['GET 500 then 200', 'GET', [{ status: 500, body: { message: 'first' } }, { body: { data: 'second' } }], { rejects: { message: 'first' } }, 2],
  ['GET 503 then 502', 'GET', [{ status: 503, body: { message: 'first' } }, { status: 502, body: { message: 'second' } }], { rejects: { message: 'first' } }, 2],
  ['GET 429', 'GET', [{ status: 429, body: { message: 'slow down' } }], { rejects: { message: 'slow down' } }, 2],
  ['GET 404', 'GET', [{ status: 404, body: { message: 'gone' } }], { rejects: { message: 'gone' } }, 1],
  ['GET 401', 'GET', [{ status: 401, body: { message: 'Unauthenticated.' } }], { rejects: { message: 'Unauthenticated.' } }, 1],
  ['GET no reply, then 200', 'GET', [DROP, { body: { data: 'second' } }], { resolves: { data: 'second' } }, 2],
  ['GET no reply twice', 'GET', [DROP, DROP], { rejectsWithTransportError: true }, 2],
  ['GET no reply, then 503', 'GET', [DROP, { status: 503, body: { message: 'second' } }, { body: {} }], { rejects: { message: 'second' } }, 2],
  ['GET 200 with plain text', 'GET', [{ body: 'pong', headers: { 'Content-Type': 'text/plain' } }], { resolves: 'pong' }, 1],
  ['POST 500', 'POST', [{ status: 500, body: { message: 'boom' } }, { body: {} }], { rejects: { message: 'boom' } }, 1],
  ['POST no reply', 'POST', [DROP, { body: {} }], { rejectsWithTransportError: true }, 1],
  ['POST 201', 'POST', [{ status: 201, body: { data: { id: 7 } } }], { resolves: { data: { id: 7 } } }, 1],
  ['PUT 503', 'PUT', [{ status: 503, body: { message: 'busy' } }, { body: {} }], { rejects: { message: 'busy' } }, 1],
  ['PUT 422 without a body', 'PUT', [{ status: 422 }], { rejects: undefined }, 1],
  ['DELETE 204', 'DELETE', [{ status: 204 }], { resolves: undefined }, 1],
  ['PATCH 502', 'PATCH', [{ status: 502, body: { message: 'bad gateway' } }, { body: {} }], { rejects: { message: 'bad gateway' } }, 1],
]

describe('apiRequest settles by method and status', () => {
  it.each(cases)('%s', async (_name, method, replies, settle, requests) => {
    backend.on(`${method} /api/v1/thing`, ...replies)
    const sent = vi.spyOn(globalThis, 'fetch')
    const call = apiRequest('/api/v1/thing', { method, body: method === 'GET' ? undefined : { a: 1 } })
    if ('resolves' in settle) {
      await expect(call).resolves.toEqual(settle.resolves)
    } else if ('rejects' in settle) {
      await expect(call).rejects.toEqual(settle.rejects)
    } else {
      await expect(call).rejects.toBeInstanceOf(TypeError)
    }
    // Every attempt has started by the time the call settles: none may follow.
    expect(sent).toHaveBeenCalledTimes(requests)
    await eventually(() => expect(backend.log).toHaveLength(requests))
  })
})

describe('apiRequest headers and addresses', () => {
  it('sends Accept and the bearer token read at call time', async () => {
    backend.on('GET /api/v1/user', { body: { data: {} } })
    await apiRequest('/api/v1/user')
    useAppStates().setAuthToken('tok-456')
    await apiRequest('api/v1/user')
    expect(backend.log.map((r) => [r.url, r.headers.accept, r.headers.authorization])).toEqual([
      ['/api/v1/user', 'application/json', 'Bearer tok-123'],
      ['/api/v1/user', 'application/json', 'Bearer tok-456'],
    ])
  })

  it('sends no token when the caller passes headers of its own', async () => {
    backend.on('GET /api/v1/user', { body: {} })
    await apiRequest('/api/v1/user', { headers: { Accept: 'text/plain', 'X-Trace': '1' } })
    const [request] = backend.log
    expect(request!.headers.authorization).toBeUndefined()
    expect(request!.headers.accept).toBe('text/plain')
    expect(request!.headers['x-trace']).toBe('1')
  })

  it('uses a whole address as it is and never sends the token to a foreign origin', async () => {
    foreign.on('GET /avatar.png', { body: 'img', headers: { 'Content-Type': 'image/png' } })
    await apiRequest(`${foreign.url}/avatar.png`, {}, backend.url + '/ignored/')
    expect(backend.log).toHaveLength(0)
    expect(foreign.log[0]!.url).toBe('/avatar.png')
    expect(foreign.log[0]!.headers.authorization).toBeUndefined()

    await apiRequest('/x', {}, `${foreign.url}/base/`).catch(() => undefined)
    expect(foreign.log[1]!.url).toBe('/base/x')
    expect(foreign.log[1]!.headers.authorization).toBeUndefined()
  })

  it('sends the token to the backend and the OKR service by whole address or base', async () => {
    await apiRequest(`${backend.url}/api/v1/user`).catch(() => undefined)
    await apiRequest('/api/huddles', {}, `${okr.url}/`).catch(() => undefined)
    expect(backend.log[0]!.headers.authorization).toBe('Bearer tok-123')
    expect(okr.log[0]!.headers.authorization).toBe('Bearer tok-123')
  })

  it('sends JSON bodies, multipart forms and query fields', async () => {
    backend.on('POST /api/v1/user/sync', { body: {} }).on('POST /api/v1/user/profile/avatar', { body: {} })
    await apiRequest('/api/v1/user/sync', { method: 'post', body: { orgs: [{ id: 1, name: 'Acme' }] } })
    const form = new FormData()
    form.append('image', new Blob(['png-bytes'], { type: 'image/png' }), 'me.png')
    await apiRequest('/api/v1/user/profile/avatar', { method: 'POST', body: form })
    await apiRequest('/api/v1/sessions', { params: { org_id: 3, channel: null, keyword: '', date: undefined, ids: [1, 2] } }).catch(
      () => undefined,
    )

    const [sync, avatar, list] = backend.log
    expect(sync!.method).toBe('POST')
    expect(sync!.headers['content-type']).toBe('application/json')
    expect(JSON.parse(sync!.body)).toEqual({ orgs: [{ id: 1, name: 'Acme' }] })
    expect(avatar!.headers['content-type']).toMatch(/^multipart\/form-data; boundary=/)
    expect(avatar!.body).toContain('name="image"')
    expect(avatar!.body).toContain('png-bytes')
    expect(list!.url).toBe('/api/v1/sessions?org_id=3&channel&keyword&ids=1&ids=2')
  })
})

describe('address helpers', () => {
  it.each([
    ['/api/v1/user', 'http://h:1/', 'http://h:1/api/v1/user'],
    ['api/v1/user', 'http://h:1', 'http://h:1/api/v1/user'],
    ['/api/user', 'http://h:1/okr/', 'http://h:1/okr/api/user'],
    ['https://cdn.example/a.png', 'http://h:1/', 'https://cdn.example/a.png'],
  ])('%s below %s', (path, base, expected) => {
    expect(resolveAddress(path, base)).toBe(expected)
  })

  it('appends to an address that already has a query', () => {
    expect(withQuery('http://h/x?a=1', { b: 'two words' })).toBe('http://h/x?a=1&b=two%20words')
  })
})
