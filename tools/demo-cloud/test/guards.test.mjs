// Request guards: loopback host names only, cross-origin access for the pages' services, and a
// control API that web pages cannot drive.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { execFile } from 'node:child_process';
import { startCloud } from '../test-support/helpers.mjs';

let cloud;
before(async () => {
  cloud = await startCloud();
});
after(async () => {
  await cloud.close();
});

function request(port, { method = 'GET', path = '/', headers = {}, body } = {}) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port, method, path, headers }, (res) => {
      let text = '';
      res.on('data', (d) => (text += d));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, text }));
    });
    req.on('error', reject);
    req.end(body);
  });
}

test('requests are judged before any route runs', async () => {
  const token = await cloud.tokenFor(101);
  const cases = [
    { name: 'foreign Host (DNS rebinding)', port: 'backend', opts: { path: '/api/v1/user', headers: { Host: 'attacker.example:47801', Authorization: `Bearer ${token}` } }, status: 421 },
    { name: 'localhost Host', port: 'backend', opts: { path: '/api/v1/user', headers: { Host: 'localhost:1', Authorization: `Bearer ${token}` } }, status: 200 },
    { name: 'page posting to the control API', port: 'control', opts: { method: 'POST', path: '/control/reset', headers: { Origin: 'https://evil.example', 'Content-Type': 'text/plain' }, body: '{}' }, status: 403 },
    { name: 'control API from a script', port: 'control', opts: { path: '/control/info' }, status: 200 },
  ];
  for (const c of cases) {
    const r = await request(cloud.ports[c.port], c.opts);
    assert.equal(r.status, c.status, c.name);
  }
});

test('the backend and the OKR service answer the pages across origins', async () => {
  for (const service of ['backend', 'okr']) {
    const pre = await request(cloud.ports[service], {
      method: 'OPTIONS',
      path: '/api/v1/sessions',
      headers: { Origin: 'app://localhost', 'Access-Control-Request-Method': 'GET', 'Access-Control-Request-Headers': 'authorization' },
    });
    assert.equal(pre.status, 204, service);
    assert.equal(pre.headers['access-control-allow-origin'], 'app://localhost');
    assert.match(pre.headers['access-control-allow-headers'], /Authorization/);
  }
  const real = await request(cloud.ports.backend, { path: '/api/v1/announcement', headers: { Origin: 'app://localhost' } });
  assert.equal(real.status, 200);
  assert.equal(real.headers['access-control-allow-origin'], 'app://localhost');
  const account = await request(cloud.ports.account, { method: 'OPTIONS', path: '/oauth/token', headers: { Origin: 'app://localhost', 'Access-Control-Request-Method': 'POST' } });
  assert.equal(account.headers['access-control-allow-origin'], undefined, 'the token endpoint is for the native side only');
});

// What another user's program gets from each service: a status, or the error of a closed connection.
const PROBE = `
const http = require('node:http');
const ports = JSON.parse(process.argv[1]);
Promise.all(Object.entries(ports).map(([name, port]) => new Promise((resolve) => {
  const req = http.get({ host: '127.0.0.1', port, path: '/' }, (res) => { res.resume(); resolve([name, res.statusCode]); });
  req.on('error', (e) => resolve([name, e.code]));
}))).then((r) => process.stdout.write(JSON.stringify(Object.fromEntries(r))));
`;

test('connections from other users of the machine are closed unanswered', { skip: process.getuid() !== 0 && 'needs root to run a program as another user' }, async () => {
  const ports = { ...cloud.ports };
  const mine = await new Promise((resolve, reject) =>
    execFile(process.execPath, ['-e', PROBE, JSON.stringify(ports)], (e, out) => (e ? reject(e) : resolve(JSON.parse(out)))),
  );
  for (const [name, outcome] of Object.entries(mine)) assert.equal(typeof outcome, 'number', `${name} answers its own user`);

  const before = cloud.logLines.length;
  const theirs = await new Promise((resolve, reject) =>
    execFile(process.execPath, ['-e', PROBE, JSON.stringify(ports)], { uid: 65534, gid: 65534, cwd: '/' }, (e, out) => (e ? reject(e) : resolve(JSON.parse(out)))),
  );
  assert.deepEqual(Object.keys(theirs).sort(), Object.keys(ports).sort());
  for (const [name, outcome] of Object.entries(theirs)) assert.equal(outcome, 'ECONNRESET', `${name} answers no one else`);
  assert.ok(cloud.logLines.slice(before).some((l) => l.includes('closed a connection from user 65534')), cloud.logLines.slice(before).join('\n'));
});
