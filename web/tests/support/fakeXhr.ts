// A scripted XMLHttpRequest for the avatar upload: records each request and lets the test send
// upload progress and the reply.
import { vi } from 'vitest'

export class FakeXhr {
  static sent: FakeXhr[] = []
  method = ''
  url = ''
  headers: Record<string, string> = {}
  body: FormData | null = null
  responseType = ''
  status = 0
  statusText = ''
  response: unknown = null
  upload: { onprogress: ((event: { lengthComputable: boolean; loaded: number; total: number }) => void) | null } = { onprogress: null }
  onload: (() => void) | null = null
  onerror: (() => void) | null = null
  onabort: (() => void) | null = null

  open(method: string, url: string) {
    this.method = method
    this.url = url
  }
  setRequestHeader(name: string, value: string) {
    this.headers[name] = value
  }
  send(body: FormData) {
    this.body = body
    FakeXhr.sent.push(this)
  }

  progress(loaded: number, total: number) {
    this.upload.onprogress?.({ lengthComputable: true, loaded, total })
  }
  reply(status: number, statusText: string, body: unknown) {
    this.status = status
    this.statusText = statusText
    this.response = body
    this.onload?.()
  }
  fail() {
    this.onerror?.()
  }
}

export function installFakeXhr(): typeof FakeXhr {
  FakeXhr.sent = []
  vi.stubGlobal('XMLHttpRequest', FakeXhr)
  return FakeXhr
}
