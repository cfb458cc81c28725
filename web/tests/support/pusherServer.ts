// A small server of the Pusher channel protocol (version 7) on 127.0.0.1 for realtime tests:
// connection, private-channel subscription with the signature checked, ping, unsubscribe, and
// events triggered by the test.
import { createHmac } from 'node:crypto'
import type { AddressInfo } from 'node:net'
import { WebSocketServer, type WebSocket } from 'ws'

export function signChannel(secret: string, socketId: string, channel: string): string {
  return createHmac('sha256', secret).update(`${socketId}:${channel}`).digest('hex')
}

export class PusherTestServer {
  /** Channel names with a subscriber, in subscription order. */
  readonly subscriptions: string[] = []
  /** Every client message, decoded. */
  readonly received: { event: string; data: unknown }[] = []
  port = 0
  private wss?: WebSocketServer
  private readonly sockets = new Map<WebSocket, { id: string; channels: Set<string> }>()
  private nextId = 1

  constructor(
    readonly appKey: string,
    readonly secret: string,
  ) {}

  async start(): Promise<this> {
    this.wss = new WebSocketServer({ host: '127.0.0.1', port: 0 })
    await new Promise<void>((resolve) => this.wss!.once('listening', () => resolve()))
    this.port = (this.wss.address() as AddressInfo).port
    this.wss.on('connection', (socket, request) => {
      if (!(request.url ?? '').startsWith(`/app/${this.appKey}?`)) {
        socket.close(4001, 'unknown app key')
        return
      }
      const state = { id: `${this.nextId++}.${1000 + this.nextId}`, channels: new Set<string>() }
      this.sockets.set(socket, state)
      this.send(socket, 'pusher:connection_established', JSON.stringify({ socket_id: state.id, activity_timeout: 120 }))
      socket.on('message', (raw) => this.onMessage(socket, state, String(raw)))
      socket.on('close', () => this.sockets.delete(socket))
    })
    return this
  }

  /** Sends an event to every subscriber of the channel; answers how many got it. */
  trigger(channel: string, event: string, payload: unknown): number {
    let delivered = 0
    for (const [socket, state] of this.sockets) {
      if (state.channels.has(channel)) {
        this.send(socket, event, JSON.stringify(payload), channel)
        delivered++
      }
    }
    return delivered
  }

  connectionCount(): number {
    return this.sockets.size
  }

  async stop(): Promise<void> {
    for (const socket of this.sockets.keys()) socket.terminate()
    await new Promise<void>((resolve) => this.wss?.close(() => resolve()) ?? resolve())
  }

  private send(socket: WebSocket, event: string, data: string, channel?: string): void {
    socket.send(JSON.stringify(channel ? { event, channel, data } : { event, data }))
  }

  private onMessage(socket: WebSocket, state: { id: string; channels: Set<string> }, raw: string): void {
    let message: { event: string; data: any }
    try {
      message = JSON.parse(raw)
    } catch {
      return
    }
    this.received.push(message)
    if (message.event === 'pusher:ping') {
      this.send(socket, 'pusher:pong', '{}')
    } else if (message.event === 'pusher:subscribe') {
      const channel = String(message.data?.channel ?? '')
      const expected = `${this.appKey}:${signChannel(this.secret, state.id, channel)}`
      if (channel.startsWith('private-') && message.data?.auth !== expected) {
        this.send(socket, 'pusher:error', JSON.stringify({ code: 4009, message: 'Invalid signature' }))
        return
      }
      state.channels.add(channel)
      this.subscriptions.push(channel)
      this.send(socket, 'pusher_internal:subscription_succeeded', '{}', channel)
    } else if (message.event === 'pusher:unsubscribe') {
      const channel = String(message.data?.channel ?? '')
      state.channels.delete(channel)
      const at = this.subscriptions.indexOf(channel)
      if (at >= 0) this.subscriptions.splice(at, 1)
    }
  }
}
