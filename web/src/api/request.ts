// apiRequest: the pages' one helper for requests to the backend and the OKR service. It adds
// the default headers (with the account token for the backend's and the OKR service's own
// origins only), sends JSON or multipart bodies, and turns the reply into a resolved value or
// a rejection with the reply body.
//
// This layer imports nothing above it: the base addresses come from the build settings and the
// account token from the hooks each window hands over at its start (configureRequests).
import { appConfig, backendBase } from '@/config'

export type QueryValue = string | number | boolean | null | undefined | readonly (string | number | boolean)[]
export type Query = Record<string, QueryValue>
export type HeaderMap = Record<string, string>

export interface ApiRequestOptions {
  /** GET when none is given. */
  method?: string
  query?: Query
  /** Another name for `query`. */
  params?: Query
  /** A plain object or list goes out as JSON, FormData as multipart, text and blobs as they are. */
  body?: unknown
  /** Replaces the default headers whole: pass Accept and Authorization yourself. */
  headers?: HeaderMap
  signal?: AbortSignal
}

/** What the request layer asks of the window it runs in. */
export interface RequestHooks {
  /** The account token, read at the time of each request ("" when signed out). */
  token(): string
}

const hooks: RequestHooks = { token: () => '' }

/** Hands the request layer what it needs of the window (at start; tests hand in their own). */
export function configureRequests(patch: Partial<RequestHooks>): void {
  Object.assign(hooks, patch)
}

/** Statuses after which a GET is sent once more. */
export const GET_RETRY_STATUSES: ReadonlySet<number> = new Set([408, 409, 425, 429, 500, 502, 503, 504])

const WHOLE_ADDRESS = /^[a-z][a-z0-9+.-]*:\/\//i

/** Joins a relative path to a base address; a whole address is used as it is. */
export function resolveAddress(path: string, base: string): string {
  if (WHOLE_ADDRESS.test(path)) return path
  const left = base.replace(/\/+$/, '')
  const right = path.replace(/^\/+/, '')
  return right === '' ? `${left}/` : `${left}/${right}`
}

/**
 * Appends query fields in order. A field whose value is null or "" goes out as a bare key, an
 * undefined one is left out, a list repeats the key.
 */
export function withQuery(address: string, query: Query | undefined): string {
  if (!query) return address
  const parts: string[] = []
  for (const [key, value] of Object.entries(query)) {
    if (value === undefined) continue
    const name = encodeURIComponent(key)
    if (value === null || value === '') {
      parts.push(name)
    } else if (Array.isArray(value)) {
      for (const item of value) parts.push(`${name}=${encodeURIComponent(String(item))}`)
    } else {
      parts.push(`${name}=${encodeURIComponent(String(value))}`)
    }
  }
  if (parts.length === 0) return address
  const hashAt = address.indexOf('#')
  const head = hashAt >= 0 ? address.slice(0, hashAt) : address
  const hash = hashAt >= 0 ? address.slice(hashAt) : ''
  const joiner = head.includes('?') ? (head.endsWith('?') || head.endsWith('&') ? '' : '&') : '?'
  return `${head}${joiner}${parts.join('&')}${hash}`
}

function originOf(address: string): string | undefined {
  try {
    return new URL(address).origin
  } catch {
    return undefined
  }
}

/** True when the token may go to this address: the backend's or the OKR service's origin. */
export function isTokenOrigin(address: string): boolean {
  const target = originOf(address)
  if (!target) return false
  return [appConfig.apiUrl, appConfig.pelloryApi].some((base) => base !== '' && originOf(base) === target)
}

function isPlainBody(body: unknown): boolean {
  if (body === null || typeof body !== 'object') return false
  if (Array.isArray(body)) return true
  const proto = Object.getPrototypeOf(body)
  return proto === Object.prototype || proto === null
}

function hasHeader(headers: HeaderMap, name: string): boolean {
  const lower = name.toLowerCase()
  return Object.keys(headers).some((key) => key.toLowerCase() === lower)
}

function parseBody(text: string): unknown {
  if (text === '') return undefined
  try {
    return JSON.parse(text)
  } catch {
    return text
  }
}

interface Reply {
  ok: boolean
  status: number
  body: unknown
}

async function send(address: string, init: RequestInit): Promise<Reply> {
  const response = await fetch(address, init)
  const text = await response.text()
  return { ok: response.ok, status: response.status, body: parseBody(text) }
}

/**
 * Sends one request. `path` is relative to `base` (the backend base address when none is given)
 * or a whole address. Resolves with the parsed reply body of a success status (undefined for an
 * empty body); rejects with the parsed body of an error status (possibly undefined) or with the
 * transport error when no reply came.
 *
 * A GET that fails with a status of GET_RETRY_STATUSES is sent once more at once and the call
 * rejects with the first error body; a GET that gets no reply is sent once more and the second
 * attempt decides. A GET is never sent more than twice; other methods are never repeated.
 */
export async function apiRequest<T = any>(path: string, options: ApiRequestOptions = {}, base?: string): Promise<T> {
  const method = (options.method ?? 'GET').toUpperCase()
  const address = withQuery(resolveAddress(path, base ?? backendBase()), options.query ?? options.params)

  let headers: HeaderMap
  if (options.headers) {
    headers = { ...options.headers }
  } else {
    headers = { Accept: 'application/json' }
    if (isTokenOrigin(address)) headers.Authorization = `Bearer ${hooks.token()}`
  }

  let body: BodyInit | undefined
  if (options.body !== undefined && options.body !== null) {
    if (isPlainBody(options.body)) {
      body = JSON.stringify(options.body)
      if (!hasHeader(headers, 'Content-Type')) headers['Content-Type'] = 'application/json'
    } else {
      body = options.body as BodyInit
    }
  }

  const init: RequestInit = { method, headers, body, signal: options.signal }
  const isGet = method === 'GET'

  // A GET goes out at most twice: once more after no reply, or after a repeatable status.
  let repeated = false
  let reply: Reply
  try {
    reply = await send(address, init)
  } catch (transportError) {
    if (!isGet || options.signal?.aborted) throw transportError
    repeated = true
    reply = await send(address, init)
  }

  if (reply.ok) return reply.body as T
  if (isGet && !repeated && GET_RETRY_STATUSES.has(reply.status)) {
    // Sent once more; the first error reply decides the outcome.
    send(address, init).catch(() => undefined)
  }
  throw reply.body
}
