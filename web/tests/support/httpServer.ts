// A scripted HTTP server on 127.0.0.1 with an ephemeral port and a request log, for tests of
// the pages' network code.
import { createServer, type IncomingMessage, type Server } from 'node:http'
import type { AddressInfo } from 'node:net'

export interface ScriptedReply {
  status?: number
  /** Sent as JSON unless it is a string. */
  body?: unknown
  headers?: Record<string, string>
  /** Close the connection without answering. */
  drop?: boolean
}

export type ReplyFn = (request: LoggedRequest) => ScriptedReply

export interface LoggedRequest {
  method: string
  url: string
  headers: IncomingMessage['headers']
  body: string
}

export class ScriptedServer {
  readonly log: LoggedRequest[] = []
  private readonly script = new Map<string, (ScriptedReply | ReplyFn)[]>()
  private fallback: ScriptedReply = { status: 404, body: { message: 'not scripted' } }
  private server?: Server
  url = ''

  /** Replies for "METHOD /path" in order; the last one repeats. A function answers per request. */
  on(route: string, ...replies: (ScriptedReply | ReplyFn)[]): this {
    this.script.set(route, replies)
    return this
  }

  otherwise(reply: ScriptedReply): this {
    this.fallback = reply
    return this
  }

  reset(): void {
    this.log.length = 0
    this.script.clear()
  }

  async start(): Promise<this> {
    this.server = createServer((req, res) => {
      const chunks: Buffer[] = []
      req.on('data', (chunk: Buffer) => chunks.push(chunk))
      req.on('end', () => {
        this.log.push({ method: req.method ?? '', url: req.url ?? '', headers: req.headers, body: Buffer.concat(chunks).toString() })
        const path = (req.url ?? '').split('?')[0]
        const queue = this.script.get(`${req.method} ${path}`)
        const next = queue ? (queue.length > 1 ? queue.shift()! : queue[0]!) : this.fallback
        const reply = typeof next === 'function' ? next(this.log[this.log.length - 1]!) : next
        if (reply.drop) {
          req.socket.destroy()
          return
        }
        const text = reply.body === undefined ? '' : typeof reply.body === 'string' ? reply.body : JSON.stringify(reply.body)
        res.writeHead(reply.status ?? 200, {
          ...(typeof reply.body === 'object' ? { 'Content-Type': 'application/json' } : {}),
          Connection: 'close',
          ...reply.headers,
        })
        res.end(text)
      })
    })
    await new Promise<void>((resolve) => this.server!.listen(0, '127.0.0.1', resolve))
    this.url = `http://127.0.0.1:${(this.server.address() as AddressInfo).port}`
    return this
  }

  async stop(): Promise<void> {
    await new Promise<void>((resolve) => this.server?.close(() => resolve()) ?? resolve())
  }
}
