// Fault injection per route and the request log.
import { test, before, after, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { startCloud, eventually } from '../test-support/helpers.mjs';

let cloud;
let token;
before(async () => {
  cloud = await startCloud();
  token = await cloud.tokenFor(101);
});
after(async () => {
  await cloud.close();
});
beforeEach(async () => {
  await cloud.control('POST', '/control/reset');
});

function rawGet(url, headers = {}) {
  return new Promise((resolve, reject) => {
    http
      .get(url, { headers }, (res) => {
        const chunks = [];
        res.on('data', (c) => chunks.push(c));
        res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, bytes: Buffer.concat(chunks), body: Buffer.concat(chunks).toString() }));
        res.on('error', reject);
      })
      .on('error', reject);
  });
}

test('status and body faults replace the answer of matching routes only', async () => {
  const cases = [
    { fault: { path: '/api/v1/user', status: 503, body: { message: 'down for a bit' } }, call: ['backend', '/api/v1/user'], status: 503, json: { message: 'down for a bit' } },
    { fault: { path: '/api/v1/sessions/:id', status: 500, body: '<html>oops</html>' }, call: ['backend', '/api/v1/sessions/2'], status: 500, text: '<html>oops</html>' },
    { fault: { path: '/api/v1/tasks/*', status: 204 }, call: ['backend', '/api/v1/tasks/9001'], status: 204, text: '' },
    { fault: { service: 'okr', path: '/api/user', status: 401, body: { status: 401 } }, call: ['okr', '/api/user'], status: 401, json: { status: 401 } },
  ];
  for (const c of cases) {
    await cloud.control('POST', '/control/faults', c.fault);
    const r = await cloud.call(c.call[0], 'GET', c.call[1], { token });
    assert.equal(r.status, c.status, JSON.stringify(c.fault));
    if (c.json) assert.deepEqual(r.json, c.json);
    if (c.text !== undefined) assert.equal(r.text, c.text);
  }
  // The OKR fault on /api/user leaves the account platform's /api/user alone.
  const account = await cloud.call('account', 'GET', '/api/user', { token });
  assert.equal(account.status, 200);
  // A sibling path does not match a one-segment parameter.
  const list = await cloud.call('backend', 'GET', '/api/v1/sessions/2/participants', { token });
  assert.equal(list.status, 200);
});

test('a fault limited by method and count applies that often, then the route answers normally', async () => {
  await cloud.control('POST', '/control/faults', { method: 'GET', path: '/api/v1/tasks', status: 500, body: { message: 'first try fails' }, times: 1 });
  const first = await cloud.call('backend', 'GET', '/api/v1/tasks', { token });
  const second = await cloud.call('backend', 'GET', '/api/v1/tasks', { token });
  assert.equal(first.status, 500);
  assert.equal(second.status, 200);
  const created = await cloud.call('backend', 'POST', '/api/v1/tasks', { token, body: { context: 'not affected by a GET fault' } });
  assert.equal(created.status, 201);
  const { data } = await cloud.control('GET', '/control/faults');
  assert.equal(data[0].hits, 1);
});

test('a dropped connection gives the client no reply at all', async () => {
  await cloud.control('POST', '/control/faults', { path: '/api/v1/history', drop: true });
  await assert.rejects(cloud.call('backend', 'GET', '/api/v1/history', { token }));
  const log = await cloud.control('GET', '/control/requests?path=/api/v1/history');
  assert.equal(log.data.at(-1).status, 'dropped');
});

test('no Content-Length: the body ends with the connection, for normal and fault answers', async () => {
  await cloud.control('POST', '/control/faults', [
    { path: '/files/tracks/low-hum.wav', no_content_length: true },
    { path: '/api/v1/models/:id', status: 404, body: { message: 'gone' }, no_content_length: true },
  ]);
  const withLength = await rawGet(`${cloud.urls.backend}/files/tracks/bright-focus.wav`);
  const track = await rawGet(`${cloud.urls.backend}/files/tracks/low-hum.wav`);
  assert.equal(track.status, 200);
  assert.equal(track.headers['content-length'], undefined);
  assert.equal(track.headers['transfer-encoding'], undefined);
  assert.equal(track.headers.connection, 'close');
  assert.equal(track.bytes.length, 44 + 22050 * 10 * 2, 'the whole file arrives');
  assert.equal(track.bytes.subarray(0, 4).toString(), 'RIFF');
  assert.equal(withLength.headers['content-length'], String(withLength.bytes.length));

  const lookup = await rawGet(`${cloud.urls.backend}/api/v1/models/1`);
  assert.equal(lookup.status, 404);
  assert.equal(lookup.headers['content-length'], undefined);
  assert.deepEqual(JSON.parse(lookup.body), { message: 'gone' });
});

test('a delayed route holds the request until the delay is over', async () => {
  const { data: [fault] } = await cloud.control('POST', '/control/faults', { path: '/api/v1/notifications', delay_ms: 600000 });
  const abort = new AbortController();
  const pending = fetch(`${cloud.urls.backend}/api/v1/notifications`, { headers: { Authorization: `Bearer ${token}` }, signal: abort.signal });
  pending.catch(() => {});
  // The request has arrived and is being held: logged, with no status yet.
  const entry = await eventually(async () => (await cloud.control('GET', '/control/requests?path=/api/v1/notifications')).data[0]);
  assert.equal(entry.status, null);
  assert.equal(entry.fault, fault.id);
  abort.abort();
  await assert.rejects(pending);
});

test('bad fault descriptions are refused with a reason', async () => {
  const cases = [{ status: 500 }, { path: 'no-slash' }, { path: '/x', status: 99 }, { path: '/x', delay_ms: -1 }, { path: '/x', headers: { 'X-A': 'b\r\nc' } }, { path: '/x', surprise: 1 }];
  for (const spec of cases) {
    const r = await cloud.call('control', 'POST', '/control/faults', { body: spec });
    assert.equal(r.status, 422, JSON.stringify(spec));
    assert.equal(typeof r.json.message, 'string');
  }
});

test('the request log records requests with bodies and keeps credentials out', async () => {
  await cloud.call('backend', 'POST', '/api/v1/tasks', { token, body: { context: 'Logged task' } });
  await cloud.call('account', 'POST', '/oauth/token', { form: { grant_type: 'authorization_code', code: 'abc', client_id: 'x', client_secret: 'very-secret', redirect_uri: 'y' } });
  const { data } = await cloud.control('GET', '/control/requests');
  const task = data.find((e) => e.path === '/api/v1/tasks');
  assert.equal(task.method, 'POST');
  assert.equal(task.service, 'backend');
  assert.deepEqual(task.body, { context: 'Logged task' });
  assert.equal(task.status, 201);
  assert.equal(task.headers.authorization, 'Bearer [redacted]');
  const tokenCall = data.find((e) => e.path === '/oauth/token');
  assert.equal(tokenCall.body.client_secret, '[redacted]');
  assert.equal(tokenCall.body.code, 'abc');
  assert.doesNotMatch(JSON.stringify(data), new RegExp(token.slice(-20)));
  assert.doesNotMatch(cloud.logLines.join('\n'), /very-secret/);

  const filtered = await cloud.control('GET', '/control/requests?service=account');
  assert.ok(filtered.data.every((e) => e.service === 'account'));
  await cloud.control('DELETE', '/control/requests');
  assert.deepEqual((await cloud.control('GET', '/control/requests')).data, []);
});
