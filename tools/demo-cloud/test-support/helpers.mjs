// Test helpers: a demo cloud on free ports with a private state folder, and small HTTP helpers.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { parseConfig } from '../lib/config.mjs';
import { startDemoCloud, makeLogger } from '../lib/app.mjs';
import Pusher from 'pusher-js';

const made = [];
process.on('exit', () => {
  for (const dir of made) fs.rmSync(dir, { recursive: true, force: true });
});

// A private (0700) temporary folder, removed when the test process ends.
export function privateDir(prefix = 'tnw-demo-') {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  fs.chmodSync(dir, 0o700);
  made.push(dir);
  return dir;
}

export async function startCloud(extraArgs = [], { stateDir = path.join(privateDir(), 'state') } = {}) {
  const config = parseConfig(
    ['--backend-port', '0', '--realtime-port', '0', '--okr-port', '0', '--account-port', '0', '--slack-port', '0', '--control-port', '0', '--state-dir', stateDir, ...extraArgs],
    {},
  );
  const lines = [];
  const cloud = await startDemoCloud(config, { logger: makeLogger(false, (l) => lines.push(l)) });
  cloud.logLines = lines;
  cloud.stateDir = stateDir;
  cloud.call = (service, method, p, options = {}) => call(cloud.urls[service], method, p, options);
  cloud.control = async (method, p, body) => {
    const r = await call(cloud.urls.control, method, p, { body });
    if (r.status >= 400) throw new Error(`control ${method} ${p}: ${r.status} ${r.text}`);
    return r.json;
  };
  cloud.tokenFor = async (userId) => (await cloud.control('POST', '/control/tokens', { user_id: userId })).access_token;
  return cloud;
}

// fetch with JSON in and out; `form` sends application/x-www-form-urlencoded.
export async function call(base, method, p, { token, body, form, headers = {}, redirect = 'manual' } = {}) {
  const h = { Accept: 'application/json', ...headers };
  if (token) h.Authorization = `Bearer ${token}`;
  let payload;
  if (form) {
    h['Content-Type'] = 'application/x-www-form-urlencoded';
    payload = new URLSearchParams(form).toString();
  } else if (body !== undefined) {
    h['Content-Type'] = 'application/json';
    payload = JSON.stringify(body);
  }
  const res = await fetch(base + p, { method, headers: h, body: payload, redirect });
  const text = await res.text();
  let json = null;
  try {
    json = text ? JSON.parse(text) : null;
  } catch {
    json = null;
  }
  return { status: res.status, headers: res.headers, text, json };
}

// Resolves with the first value `probe` answers that is not undefined, asking again on every
// turn of the event loop (bounded by the test's own timeout, never by a clock assertion).
export async function eventually(probe) {
  for (;;) {
    const value = await probe();
    if (value !== undefined) return value;
    await new Promise((resolve) => setImmediate(resolve));
  }
}

/**
 * A pusher-js client configured as the pages configure theirs: the private-channel authorisation
 * goes to /broadcasting/auth on the backend with the account token.
 */
export function realtimeClient(cloud, token) {
  return new Pusher(cloud.realtime.key, {
    cluster: 'ap4',
    wsHost: '127.0.0.1',
    wsPort: cloud.ports.realtime,
    forceTLS: false,
    enabledTransports: ['ws'],
    disableStats: true,
    channelAuthorization: {
      customHandler: async ({ socketId, channelName }, callback) => {
        const r = await call(cloud.urls.backend, 'POST', '/broadcasting/auth', { token, body: { socket_id: socketId, channel_name: channelName } });
        if (r.status === 200) callback(null, r.json);
        else callback(new Error(`auth refused with ${r.status}`), null);
      },
    },
  });
}
