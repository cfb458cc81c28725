// Realtime channels with a real pusher-js client: private-channel authorisation through the
// backend, triggered and REST-driven events, refused subscriptions, raw protocol details.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import WebSocket from 'ws';
import { startCloud, call, realtimeClient } from '../test-support/helpers.mjs';

let cloud;
before(async () => {
  cloud = await startCloud();
});
after(async () => {
  await cloud.close();
});

const client = (token) => realtimeClient(cloud, token);

function subscribed(channel) {
  return new Promise((resolve, reject) => {
    channel.bind('pusher:subscription_succeeded', () => resolve('ok'));
    channel.bind('pusher:subscription_error', (e) => reject(Object.assign(new Error('subscription refused'), { detail: e })));
  });
}

function nextEvent(channel, event) {
  return new Promise((resolve) => channel.bind(event, (data) => resolve(data)));
}

test('a private channel subscribed through /broadcasting/auth receives triggered and REST-driven events', { timeout: 20000 }, async () => {
  const token = await cloud.tokenFor(101);
  const pusher = client(token);
  try {
    const user = pusher.subscribe('private-user.101');
    const celebrate = pusher.subscribe('private-celebrate.user.101');
    await Promise.all([subscribed(user), subscribed(celebrate)]);

    const got = nextEvent(user, 'notification');
    const sent = await cloud.control('POST', '/control/realtime/trigger', { channel: 'private-user.101', event: 'notification', data: { notification: { context: 'Hello from the test' } } });
    assert.equal(sent.delivered, 1);
    assert.deepEqual(await got, { notification: { context: 'Hello from the test' } });

    // A reaction posted by another user reaches the celebrate channel.
    const reaction = nextEvent(celebrate, 'reaction.received');
    const r = await cloud.call('backend', 'POST', '/api/v1/reaction/101', { token: await cloud.tokenFor(102), body: { reaction: 'fire' } });
    assert.equal(r.status, 200);
    assert.deepEqual(await reaction, { reaction: 'fire', avatar: '', initial: 'BO', from: { id: 102, name: 'Ben Okafor' } });
  } finally {
    pusher.disconnect();
  }
});

test('a refused authorisation leaves the channel unsubscribed and silent', { timeout: 20000 }, async () => {
  const token = await cloud.tokenFor(102); // Ben may not listen on Ava's channels
  const pusher = client(token);
  try {
    const own = pusher.subscribe('private-user.102');
    const foreign = pusher.subscribe('private-user.101');
    const heard = [];
    foreign.bind_global((event, data) => heard.push({ event, data }));
    const [ownResult, foreignResult] = await Promise.allSettled([subscribed(own), subscribed(foreign)]);
    assert.equal(ownResult.status, 'fulfilled');
    assert.equal(foreignResult.status, 'rejected');
    assert.equal(foreignResult.reason.detail.type, 'AuthError');

    const delivered = await cloud.control('POST', '/control/realtime/trigger', { channel: 'private-user.101', event: 'notification', data: { secret: 'not for Ben' } });
    assert.equal(delivered.delivered, 0);
    // Events on one connection arrive in order: once the marker is in, the earlier one would be too.
    const marker = nextEvent(own, 'marker');
    await cloud.control('POST', '/control/realtime/trigger', { channel: 'private-user.102', event: 'marker', data: {} });
    await marker;
    assert.deepEqual(heard.filter((h) => !h.event.startsWith('pusher:')), []);
    const auth = await call(cloud.urls.backend, 'POST', '/broadcasting/auth', { token, body: { socket_id: '1.2', channel_name: 'private-user.101' } });
    assert.equal(auth.status, 403);
    const anonymous = await call(cloud.urls.backend, 'POST', '/broadcasting/auth', { body: { socket_id: '1.2', channel_name: 'private-user.102' } });
    assert.equal(anonymous.status, 401);
  } finally {
    pusher.disconnect();
  }
});

// The raw protocol: a forged signature is refused, ping gets pong, unsubscribe stops delivery,
// a wrong app key is refused at connection.
test('raw protocol: forged signature, ping/pong, unsubscribe and unknown app key', { timeout: 20000 }, async () => {
  const ws = new WebSocket(`ws://127.0.0.1:${cloud.ports.realtime}/app/${cloud.realtime.key}?protocol=7&client=test&version=1`);
  const inbox = [];
  const waiters = [];
  ws.on('message', (raw) => {
    const m = JSON.parse(raw.toString());
    const i = waiters.findIndex((w) => w.test(m));
    if (i >= 0) waiters.splice(i, 1)[0].resolve(m);
    else inbox.push(m);
  });
  const next = (pred) => {
    const i = inbox.findIndex(pred);
    if (i >= 0) return Promise.resolve(inbox.splice(i, 1)[0]);
    return new Promise((resolve) => waiters.push({ test: pred, resolve }));
  };
  const send = (event, data) => ws.send(JSON.stringify({ event, data }));
  try {
    const hello = await next((m) => m.event === 'pusher:connection_established');
    const { socket_id: socketId, activity_timeout: activity } = JSON.parse(hello.data);
    assert.match(socketId, /^\d+\.\d+$/);
    assert.equal(activity, 120);

    send('pusher:ping', {});
    await next((m) => m.event === 'pusher:pong');

    send('pusher:subscribe', { channel: 'private-session', auth: `${cloud.realtime.key}:${'0'.repeat(64)}` });
    const refused = await next((m) => m.event === 'pusher:error');
    assert.match(JSON.parse(refused.data).message, /Invalid signature/);

    const token = await cloud.tokenFor(101);
    const auth = await call(cloud.urls.backend, 'POST', '/broadcasting/auth', { token, form: { socket_id: socketId, channel_name: 'private-session' } });
    assert.equal(auth.status, 200, 'form-encoded authorisation requests work too');
    send('pusher:subscribe', { channel: 'private-session', auth: auth.json.auth });
    const ok = await next((m) => m.event === 'pusher_internal:subscription_succeeded');
    assert.equal(ok.channel, 'private-session');

    send('pusher:subscribe', { channel: 'public-news' });
    await next((m) => m.event === 'pusher_internal:subscription_succeeded' && m.channel === 'public-news');

    send('pusher:unsubscribe', { channel: 'private-session' });
    send('pusher:ping', {}); // the pong proves the unsubscribe was handled
    await next((m) => m.event === 'pusher:pong');
    const after = await cloud.control('POST', '/control/realtime/trigger', { channel: 'private-session', event: 'session.started', data: { session: { id: 1 } } });
    assert.equal(after.delivered, 0);

    const bad = new WebSocket(`ws://127.0.0.1:${cloud.ports.realtime}/app/wrongkey?protocol=7`);
    const [code] = await new Promise((resolve) => bad.on('close', (c, reason) => resolve([c, String(reason)])));
    assert.equal(code, 4001);
  } finally {
    ws.close();
  }
});
