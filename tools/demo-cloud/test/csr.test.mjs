// Certificate signing with the demo CA made in the state folder.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { X509Certificate } from 'node:crypto';
import { execFile } from 'node:child_process';
import { promisify } from 'node:util';
import { startCloud, privateDir } from '../test-support/helpers.mjs';

const run = promisify(execFile);
let cloud;
let work;
let token;
before(async () => {
  work = privateDir();
  cloud = await startCloud([], { stateDir: path.join(work, 'state') });
  token = await cloud.tokenFor(101);
});
after(async () => {
  await cloud.close();
});

// A request as the app makes it: RSA 2048, CN = first domain, O = TarnwellApp, SAN = domains.
async function makeCsr(name, names) {
  const args = ['req', '-new', '-newkey', 'rsa:2048', '-nodes', '-keyout', path.join(work, `${name}.key`), '-out', path.join(work, `${name}.csr`), '-subj', `/CN=${names[0]}/O=TarnwellApp`];
  if (names.length) args.push('-addext', `subjectAltName=${names.map((n) => `DNS:${n}`).join(',')}`);
  await run('openssl', args);
  return fs.readFileSync(path.join(work, `${name}.csr`), 'utf8');
}

test('a signed leaf verifies against the demo CA and names the requested hosts', async () => {
  const csr = await makeCsr('leaf', ['facebook.com', 'www.facebook.com', 'reddit.com/r/all']);
  const r = await cloud.call('backend', 'POST', '/api/v1/sign-csr', { token, body: { csr_pem: csr, domains: ['facebook.com', 'www.facebook.com', 'reddit.com/r/all'] } });
  assert.equal(r.status, 200);
  const leafPem = r.json.certificate;
  const leaf = new X509Certificate(leafPem);
  const ca = new X509Certificate(fs.readFileSync(cloud.caCertPath));
  assert.ok(leaf.verify(ca.publicKey), 'signed by the CA key');
  assert.ok(leaf.checkIssued(ca));
  assert.equal(leaf.ca, false);
  assert.equal(leaf.subjectAltName, 'DNS:facebook.com, DNS:www.facebook.com');
  assert.deepEqual(r.json.skipped_names, ['reddit.com/r/all']);
  assert.match(leaf.subject, /CN=facebook.com/);
  assert.match(leaf.subject, /O=TarnwellApp/);
  // The same verdict from OpenSSL itself.
  fs.writeFileSync(path.join(work, 'leaf.pem'), leafPem);
  const { stdout } = await run('openssl', ['verify', '-CAfile', cloud.caCertPath, '-purpose', 'sslserver', path.join(work, 'leaf.pem')]);
  assert.match(stdout, /leaf\.pem: OK/);
  assert.equal(r.json.ca_certificate, fs.readFileSync(cloud.caCertPath, 'utf8'));
});

test('the CA lives in the private state folder and survives a restart', async () => {
  const keyFile = path.join(cloud.stateDir, 'ca', 'ca.key');
  assert.equal(fs.statSync(keyFile).mode & 0o777, 0o600);
  assert.equal(fs.statSync(cloud.stateDir).mode & 0o777, 0o700);
  const second = await startCloud([], { stateDir: cloud.stateDir });
  try {
    assert.equal(fs.readFileSync(second.caCertPath, 'utf8'), fs.readFileSync(cloud.caCertPath, 'utf8'));
    // Tokens are signed with a key from the same folder, so they outlive the restart too.
    const me = await second.call('backend', 'GET', '/api/v1/user', { token });
    assert.equal(me.status, 200);
  } finally {
    await second.close();
  }
});

test('requests that cannot be signed are refused', async () => {
  const good = await makeCsr('tamper', ['example.com']);
  const lines = good.trim().split('\n');
  const mid = Math.floor(lines.length / 2);
  lines[mid] = lines[mid].slice(0, 10) + (lines[mid][10] === 'A' ? 'B' : 'A') + lines[mid].slice(11);
  const cases = [
    { name: 'no token', token: null, body: { csr_pem: good, domains: [] }, status: 401 },
    { name: 'not a request', body: { csr_pem: 'hello', domains: [] }, status: 422 },
    { name: 'tampered', body: { csr_pem: lines.join('\n') + '\n', domains: ['example.com'] }, status: 422 },
    { name: 'domains not texts', body: { csr_pem: good, domains: [1] }, status: 422 },
  ];
  for (const c of cases) {
    const r = await cloud.call('backend', 'POST', '/api/v1/sign-csr', { token: c.token === null ? undefined : token, body: c.body });
    assert.equal(r.status, c.status, c.name);
    assert.equal(typeof r.json.message, 'string', c.name);
  }
});
