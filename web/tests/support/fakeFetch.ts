// A scripted fetch for store tests: replies by "METHOD path" and a log of what was sent.
import { vi } from 'vitest'

export interface FakeReply {
  status?: number
  body?: unknown
  /** Reject like a network failure. */
  fail?: boolean
  /** The answer waits until this settles, as a slow backend's would. */
  after?: Promise<unknown>
}

export interface SentRequest {
  method: string
  path: string
  query: string
  headers: Record<string, string>
  body: unknown
}

export function installFakeFetch() {
  const routes = new Map<string, FakeReply[]>()
  const sent: SentRequest[] = []
  const fetchImpl = vi.fn(async (address: string, init: RequestInit = {}) => {
    const url = new URL(address)
    const method = (init.method ?? 'GET').toUpperCase()
    const body = typeof init.body === 'string' ? JSON.parse(init.body) : init.body
    sent.push({ method, path: url.pathname, query: url.search, headers: { ...(init.headers as Record<string, string>) }, body })
    const queue = routes.get(`${method} ${url.pathname}`)
    const reply = queue ? (queue.length > 1 ? queue.shift()! : queue[0]!) : { status: 404, body: { message: 'not scripted' } }
    if (reply.after) await reply.after
    if (reply.fail) throw new TypeError('Load failed')
    const status = reply.status ?? 200
    const text = reply.body === undefined ? '' : JSON.stringify(reply.body)
    return { ok: status >= 200 && status < 300, status, text: async () => text } as Response
  })
  vi.stubGlobal('fetch', fetchImpl)
  return {
    sent,
    on(route: string, ...replies: FakeReply[]) {
      routes.set(route, replies)
    },
  }
}
