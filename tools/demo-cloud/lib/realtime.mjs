// A realtime channel server speaking the Pusher channel protocol (version 7) over WebSocket:
// connection_established, ping/pong, subscribe with private-channel signatures, unsubscribe,
// and server-side events. Private channels are authorised by the backend's /broadcasting/auth.
import http from 'node:http';
import crypto from 'node:crypto';
import { WebSocketServer } from 'ws';

const CHANNEL_NAME = /^[A-Za-z0-9_\-=@,.;]{1,200}$/;

export function channelSignature(secret, socketId, channel, channelData) {
  const text = channelData === undefined ? `${socketId}:${channel}` : `${socketId}:${channel}:${channelData}`;
  return crypto.createHmac('sha256', secret).update(text).digest('hex');
}

export class RealtimeServer {
  // options: {key, secret, activityTimeoutS, logger}
  constructor(options) {
    this.key = options.key;
    this.secret = options.secret;
    this.activityTimeoutS = options.activityTimeoutS ?? 120;
    this.logger = options.logger;
    this.sockets = new Map(); // socket id -> {ws, channels:Set, connectedAt}
    this.history = []; // triggered events, newest last
    this.http = http.createServer((req, res) => {
      res.writeHead(426, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify({ message: 'This port speaks the Pusher channel protocol over WebSocket at /app/{key}.' }));
    });
    this.wss = new WebSocketServer({ server: this.http, maxPayload: 64 * 1024 });
    this.wss.on('connection', (ws, req) => this.onConnection(ws, req));
  }

  newSocketId() {
    const part = () => crypto.randomInt(1, 2 ** 31 - 1);
    let id;
    do id = `${part()}.${part()}`;
    while (this.sockets.has(id));
    return id;
  }

  onConnection(ws, req) {
    const url = new URL(req.url, 'http://127.0.0.1');
    const m = /^\/app\/([^/]+)$/.exec(url.pathname);
    const send = (event, data, channel) => {
      if (ws.readyState !== ws.OPEN) return;
      const message = { event, data: typeof data === 'string' ? data : JSON.stringify(data) };
      if (channel) message.channel = channel;
      ws.send(JSON.stringify(message));
    };
    if (!m || m[1] !== this.key) {
      send('pusher:error', { code: 4001, message: `App key ${m ? m[1] : '(none)'} not in this cluster` });
      ws.close(4001, 'Unknown app key');
      return;
    }
    const protocol = Number(url.searchParams.get('protocol') || 7);
    if (protocol < 5 || protocol > 7) {
      send('pusher:error', { code: 4007, message: 'Unsupported protocol version' });
      ws.close(4007, 'Unsupported protocol version');
      return;
    }
    const socketId = this.newSocketId();
    const conn = { id: socketId, ws, channels: new Set(), connectedAt: new Date().toISOString(), send };
    this.sockets.set(socketId, conn);

    // Activity check: after a quiet spell we ping; no answer within 30 s closes the connection.
    let pongTimer = null;
    let idleTimer = null;
    const armIdle = () => {
      clearTimeout(idleTimer);
      clearTimeout(pongTimer);
      idleTimer = setTimeout(() => {
        send('pusher:ping', {});
        pongTimer = setTimeout(() => ws.close(4201, 'Pong reply not received'), 30000);
        pongTimer.unref?.();
      }, this.activityTimeoutS * 1000);
      idleTimer.unref?.();
    };
    armIdle();

    ws.on('message', (raw, isBinary) => {
      armIdle();
      if (isBinary) return;
      let message;
      try {
        message = JSON.parse(raw.toString('utf8'));
      } catch {
        send('pusher:error', { code: null, message: 'Messages must be JSON.' });
        return;
      }
      if (!message || typeof message.event !== 'string') {
        send('pusher:error', { code: null, message: 'Messages must name an event.' });
        return;
      }
      let data = message.data;
      if (typeof data === 'string') {
        try {
          data = JSON.parse(data);
        } catch {
          // some clients send data as a JSON text; leave plain texts as they are
        }
      }
      this.onMessage(conn, message.event, data || {}, message.channel);
    });
    ws.on('close', () => {
      clearTimeout(idleTimer);
      clearTimeout(pongTimer);
      this.sockets.delete(socketId);
    });
    ws.on('error', () => {});
    send('pusher:connection_established', { socket_id: socketId, activity_timeout: this.activityTimeoutS });
  }

  onMessage(conn, event, data, channel) {
    switch (event) {
      case 'pusher:ping':
        conn.send('pusher:pong', {});
        return;
      case 'pusher:pong':
        return;
      case 'pusher:subscribe':
        this.subscribe(conn, data);
        return;
      case 'pusher:unsubscribe':
        if (typeof data.channel === 'string') conn.channels.delete(data.channel);
        return;
      default:
        if (event.startsWith('client-')) {
          conn.send('pusher:error', { code: null, message: 'Client events are not enabled for this app.' });
          return;
        }
        conn.send('pusher:error', { code: null, message: `Unsupported event ${event}.` });
    }
  }

  subscribe(conn, data) {
    const channel = data.channel;
    if (typeof channel !== 'string' || !CHANNEL_NAME.test(channel)) {
      conn.send('pusher:error', { code: null, message: 'Invalid channel name.' });
      return;
    }
    if (channel.startsWith('presence-')) {
      conn.send('pusher:error', { code: null, message: 'Presence channels are not offered by this server.' });
      return;
    }
    if (channel.startsWith('private-')) {
      const expected = `${this.key}:${channelSignature(this.secret, conn.id, channel)}`;
      const given = typeof data.auth === 'string' ? data.auth : '';
      const ok = given.length === expected.length && crypto.timingSafeEqual(Buffer.from(given), Buffer.from(expected));
      if (!ok) {
        conn.send('pusher:error', { code: null, message: `Invalid signature: the signature for channel ${channel} does not match.` });
        return;
      }
    }
    conn.channels.add(channel);
    conn.send('pusher_internal:subscription_succeeded', {}, channel);
  }

  // Sends an event to every connection subscribed to `channel`; answers the number reached.
  trigger(channel, event, data) {
    let delivered = 0;
    for (const conn of this.sockets.values()) {
      if (conn.channels.has(channel)) {
        conn.send(event, data, channel);
        delivered += 1;
      }
    }
    this.history.push({ time: new Date().toISOString(), channel, event, data, delivered });
    if (this.history.length > 500) this.history.splice(0, this.history.length - 500);
    this.logger?.info(`realtime ${event} on ${channel} -> ${delivered} connection(s)`);
    return delivered;
  }

  // Signs a subscription for `socketId`; the backend answers this from /broadcasting/auth.
  authFor(socketId, channel) {
    return `${this.key}:${channelSignature(this.secret, socketId, channel)}`;
  }

  describe() {
    return [...this.sockets.values()].map((c) => ({ socket_id: c.id, channels: [...c.channels], connected_at: c.connectedAt }));
  }

  disconnectAll() {
    for (const conn of this.sockets.values()) conn.ws.terminate();
    this.sockets.clear();
  }

  async close() {
    this.disconnectAll();
    await new Promise((resolve) => this.wss.close(() => resolve()));
    await new Promise((resolve) => this.http.close(() => resolve()));
  }
}

export const SOCKET_ID = /^\d+\.\d+$/;
