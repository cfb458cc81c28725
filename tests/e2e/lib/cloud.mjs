// The demo cloud (tools/demo-cloud) for end-to-end tests: one server process on its fixed
// loopback ports (the built pages point at them), with a private temporary state folder, and the
// control API as plain methods.
//
//   const cloud = await startCloud();            // user 101 approved at once on the authorize page
//   await cloud.trigger('private-session', 'session.started', { session: { id: 7 } });
//   await cloud.stop();
//
// The ports are fixed, so only one cloud runs per network namespace: tests/e2e/run.sh gives each
// run its own namespace when it can.
import { spawn } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { binaryPath, repoRoot } from './app.mjs';

export const DEMO_USER_ID = 101;

const server = path.join(repoRoot, 'tools', 'demo-cloud', 'server.mjs');
/** The demo data the cloud loads (users, sessions, the public demo credentials). */
export const fixture = JSON.parse(readFileSync(path.join(repoRoot, 'tools', 'demo-cloud', 'fixtures', 'demo.json'), 'utf8'));

export class Cloud {
  constructor(child, ready, stateDir, output) {
    this.child = child;
    this.ready = ready;
    /** Service addresses: backend, okr, account, slack, control (http) and realtime (ws). */
    this.urls = ready.urls;
    this.ports = ready.ports;
    this.stateDir = stateDir;
    /** Path of the demo root certificate (the app's resource folder gets a copy). */
    this.caCertificate = ready.ca_certificate;
    this.output = output;
    /** The demo OAuth client's secret, which the app reads from TARNWELL_OAUTH_CLIENT_SECRET. */
    this.oauthClientSecret = fixture.oauth.client_secret;
  }

  /** Standard error of the server so far (its log). */
  log() {
    return this.output.text;
  }

  /** One control API call; answers the parsed JSON body (null for 204), throws on an error status. */
  async control(method, route, body) {
    const res = await fetch(`${this.urls.control}/control/${route.replace(/^\/+/, '')}`, {
      method,
      headers: body === undefined ? {} : { 'content-type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const text = await res.text();
    if (!res.ok) throw new Error(`control ${method} ${route}: ${res.status} ${text}`);
    return text ? JSON.parse(text) : null;
  }

  /** State back to the fixture, times re-anchored to now; faults, request log and events cleared. */
  reset() {
    return this.control('POST', 'reset');
  }

  /** Sends a realtime event (`channel` in full, e.g. "private-session"); answers how many sockets got it. */
  async trigger(channel, event, data = {}) {
    return (await this.control('POST', 'realtime/trigger', { channel, event, data })).delivered;
  }

  /** Realtime sockets with their channels: [{ socket_id, channels: [...] , ... }]. */
  async connections() {
    return (await this.control('GET', 'realtime/connections')).data;
  }

  /** Waits until some socket listens on `channel` (the page subscribed). */
  async waitForSubscription(channel, limitMs = 20000) {
    const end = Date.now() + limitMs;
    for (;;) {
      const sockets = await this.connections();
      if (sockets.some((s) => (s.channels || []).includes(channel))) return;
      if (Date.now() > end) throw new Error(`no realtime socket subscribed to ${channel}: ${JSON.stringify(sockets)}`);
      await new Promise((r) => setTimeout(r, 50));
    }
  }

  /** The request log (tokens redacted), oldest first; filter: { service, method, path, since }. */
  async requests(filter = {}) {
    const query = new URLSearchParams(Object.entries(filter).filter(([, v]) => v !== undefined)).toString();
    return (await this.control('GET', `requests${query ? `?${query}` : ''}`)).data;
  }

  clearRequests() {
    return this.control('DELETE', 'requests');
  }

  /** Adds one fault or a list (see the demo cloud's README); answers the added faults. */
  async fault(spec) {
    return (await this.control('POST', 'faults', spec)).data;
  }

  clearFaults() {
    return this.control('DELETE', 'faults');
  }

  /** The demo clock: {now} freezes, {advance_ms}, {offset_ms}, {real: true}. */
  clock(body) {
    return body === undefined ? this.control('GET', 'clock') : this.control('PUT', 'clock', body);
  }

  /**
   * Runs the demo clock from today's `hhmm` ("13:00", local time) and reloads the fixture around
   * it, so that a test sees the same sessions ended, live and upcoming at any hour it runs.
   * `sameDayIn` (a zone): the day is instead the one near today whose `hhmm` falls on the date that
   * zone has now, or in ten minutes when its midnight is nearer (the pages get there minutes
   * later). The pages tell "today" by this machine's clock in the user's zone; at some hours that
   * is not the date of today's `hhmm` there (13:00 UTC is 21:00 in Manila, while from 16:00 UTC on
   * Manila has the next day), and a list of the day's sessions would be another day's.
   */
  async atTimeOfDay(hhmm, { sameDayIn } = {}) {
    const [h, m] = hhmm.split(':').map(Number);
    const dateIn = (zone, ms) => new Intl.DateTimeFormat('sv-SE', { timeZone: zone, dateStyle: 'short' }).format(ms);
    const days = [0, -1, 1, -2, 2].map((k) => {
      const day = new Date();
      day.setDate(day.getDate() + k);
      day.setHours(h, m, 0, 0);
      return day;
    });
    const date = sameDayIn && dateIn(sameDayIn, Date.now() + 10 * 60000);
    const at = (date && days.find((day) => dateIn(sameDayIn, day) === date)) || days[0];
    await this.clock({ now: at.getTime(), running: true });
    await this.reset();
    return at;
  }

  /** Which account the authorize page approves at once (null: it shows the account list). */
  autoApprove(userId) {
    return this.control('PUT', 'auto-approve', { account: userId });
  }

  /** An access token for a user, without the browser round trip. */
  async token(userId = DEMO_USER_ID) {
    const reply = await this.control('POST', 'tokens', { user_id: userId });
    return reply.access_token;
  }

  /** A backend call as user `userId` (default the demo user): answers { status, body }. */
  async api(method, route, { body, userId = DEMO_USER_ID } = {}) {
    const res = await fetch(`${this.urls.backend}/api/v1/${route.replace(/^\/+/, '')}`, {
      method,
      headers: {
        authorization: `Bearer ${await this.token(userId)}`,
        accept: 'application/json',
        ...(body === undefined ? {} : { 'content-type': 'application/json' }),
      },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const text = await res.text();
    let parsed = text;
    try {
      parsed = JSON.parse(text);
    } catch {
      // not JSON
    }
    return { status: res.status, body: parsed };
  }

  /** Stops the server (SIGTERM, then SIGKILL after 5 s) and removes its state folder. */
  async stop() {
    const child = this.child;
    if (child.exitCode === null && child.signalCode === null) {
      const exited = new Promise((r) => child.once('exit', r));
      child.kill('SIGTERM');
      const timer = setTimeout(() => child.kill('SIGKILL'), 5000);
      await exited;
      clearTimeout(timer);
    }
    rmSync(this.stateDir, { recursive: true, force: true });
  }
}

/**
 * Starts the demo cloud on its fixed ports with a fresh state folder and waits for its ready line.
 * Options: `autoApprove` (user id the authorize page approves at once, default 101; null shows the
 * account list), `args` (more server flags).
 */
export async function startCloud({ autoApprove = DEMO_USER_ID, args = [] } = {}) {
  const stateDir = mkdtempSync(path.join(os.tmpdir(), 'tarnwell-e2e-cloud-'));
  // Only the flags below decide ports and state: the caller's TARNWELL_DEMO_* settings are not
  // passed on (the built pages expect the default ports).
  const env = Object.fromEntries(Object.entries(process.env).filter(([k]) => !k.startsWith('TARNWELL_DEMO_')));
  const flags = ['--state-dir', stateDir];
  // The coach's catalogue models are made on their first download with the build's generator.
  const modelGen = path.join(path.dirname(binaryPath()), 'tools', 'model-gen', 'tarnwell-model-gen');
  if (existsSync(modelGen)) flags.push('--model-gen', modelGen);
  if (autoApprove !== null && autoApprove !== undefined) flags.push('--auto-approve', String(autoApprove));
  const child = spawn(process.execPath, [server, ...flags, ...args], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  const output = { text: '' };
  child.stderr.on('data', (d) => (output.text += d));
  let stdout = '';
  try {
    const ready = await new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error('the demo cloud did not report ready within 30 s')), 30000);
      child.stdout.on('data', (d) => {
        stdout += d;
        const line = stdout.split('\n').find((l) => l.startsWith('{') && l.includes('"ready"'));
        if (!line) return;
        clearTimeout(timer);
        try {
          resolve(JSON.parse(line));
        } catch (e) {
          reject(e);
        }
      });
      child.once('exit', (code, signal) => {
        clearTimeout(timer);
        const hint = /EADDRINUSE|in use|taken/i.test(output.text)
          ? ' (a port is taken: run the suite through tests/e2e/run.sh, which gives it a private network namespace)'
          : '';
        reject(new Error(`the demo cloud ended (${signal || `exit ${code}`})${hint}`));
      });
    });
    return new Cloud(child, ready, stateDir, output);
  } catch (e) {
    if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
    rmSync(stateDir, { recursive: true, force: true });
    throw new Error(`${e.message}\n--- demo cloud output ---\n${output.text}`);
  }
}
