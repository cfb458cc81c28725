// Request guards: loopback host names only, cross-origin access for the pages' services, and a
// control API that web pages cannot drive.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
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
