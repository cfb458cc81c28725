// Signed releases: the demo key pair in the state folder, publishing an archive as the feed's
// release and its minisign signature, checked here independently and with the minisign tool.
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { spawnSync } from 'node:child_process';
import { after, before, test } from 'node:test';
import { privateDir, startCloud } from '../test-support/helpers.mjs';

let cloud;
before(async () => {
  cloud = await startCloud();
});
after(async () => {
  await cloud?.close();
});

// Verifies a minisign signature file against the public key (as base64 of the key file).
function verifyMinisign(publicKeyB64, signatureFile, data) {
  const keyLine = Buffer.from(publicKeyB64, 'base64').toString().split('\n')[1];
  const key = Buffer.from(keyLine, 'base64');
  const pub = crypto.createPublicKey({ key: { kty: 'OKP', crv: 'Ed25519', x: key.subarray(10).toString('base64url') }, format: 'jwk' });
  const [, sigLine, trusted, globalLine] = signatureFile.split('\n');
  const sig = Buffer.from(sigLine, 'base64');
  assert.equal(sig.length, 74);
  assert.deepEqual(sig.subarray(2, 10), key.subarray(2, 10), 'key ids match');
  const alg = sig.subarray(0, 2).toString();
  const message = alg === 'ED' ? crypto.createHash('blake2b512').update(data).digest() : data;
  const comment = trusted.replace(/^trusted comment: /, '');
  return {
    alg,
    comment,
    signature: crypto.verify(null, message, pub, sig.subarray(10)),
    global: crypto.verify(null, Buffer.concat([sig.subarray(10), Buffer.from(comment)]), pub, Buffer.from(globalLine, 'base64')),
  };
}

test('the key pair is made once in the private state folder and the public key is offered', async () => {
  const dir = path.join(cloud.stateDir, 'updater');
  assert.equal(fs.statSync(path.join(dir, 'minisign.key')).mode & 0o777, 0o600);
  assert.equal(fs.statSync(dir).mode & 0o777, 0o700);
  const info = await cloud.control('GET', '/control/updater-key');
  assert.equal(info.public_key.length, 152, 'the base64 of a minisign public key file');
  assert.equal(Buffer.from(info.public_key, 'base64').toString(), fs.readFileSync(path.join(dir, 'minisign.pub'), 'utf8'));
  assert.match(info.key_id, /^[0-9A-F]{16}$/);
  assert.equal(cloud.updater.public_key, info.public_key);
  assert.equal((await cloud.control('GET', '/control/info')).updater.public_key, info.public_key);
  assert.ok(!JSON.stringify(info).includes(fs.readFileSync(path.join(dir, 'minisign.key'), 'utf8').split('\n')[1]));

  const again = await startCloud([], { stateDir: cloud.stateDir });
  try {
    assert.equal((await again.control('GET', '/control/updater-key')).public_key, info.public_key, 'the same key after a restart');
  } finally {
    await again.close();
  }
});

test('a published archive becomes the feed release with a signature that verifies', async () => {
  const { public_key } = await cloud.control('GET', '/control/updater-key');
  const archive = crypto.randomBytes(5000);
  for (const legacy of [false, true]) {
    const published = await cloud.control('POST', '/control/releases', {
      version: '1.4.0',
      notes: 'Faster start',
      file: legacy ? 'legacy.tar.gz' : 'tarnwell-1.4.0.tar.gz',
      archive_base64: archive.toString('base64'),
      legacy,
    });
    const feed = await fetch(`${cloud.urls.backend}/releases/linux/latest.json`).then((r) => r.json());
    assert.deepEqual(feed, published.data);
    assert.equal(feed.version, '1.4.0');
    assert.equal(feed.notes, 'Faster start');
    const entry = feed.platforms['linux-x86_64'];
    const served = Buffer.from(await fetch(entry.url).then((r) => r.arrayBuffer()));
    assert.deepEqual(served, archive);
    const signatureFile = Buffer.from(entry.signature, 'base64').toString();
    const checked = verifyMinisign(public_key, signatureFile, archive);
    assert.deepEqual(
      { alg: checked.alg, signature: checked.signature, global: checked.global },
      { alg: legacy ? 'Ed' : 'ED', signature: true, global: true },
    );
    const tampered = Buffer.from(archive);
    tampered[10] ^= 1;
    assert.equal(verifyMinisign(public_key, signatureFile, tampered).signature, false);
  }
});

test('the minisign tool accepts the demo key files and signatures', { skip: spawnSync('minisign', ['-v']).error ? 'minisign is not installed' : false }, async () => {
  const dir = privateDir();
  const file = path.join(dir, 'release.tar.gz');
  fs.writeFileSync(file, crypto.randomBytes(3000));
  const { public_key } = await cloud.control('GET', '/control/updater-key');
  const pubFile = path.join(dir, 'key.pub');
  fs.writeFileSync(pubFile, Buffer.from(public_key, 'base64'));
  for (const legacy of [false, true]) {
    await cloud.control('POST', '/control/releases', {
      version: '1.4.1',
      file: 'tool.tar.gz',
      archive_base64: fs.readFileSync(file).toString('base64'),
      legacy,
    });
    const sig = path.join(cloud.stateDir, 'releases', 'tool.tar.gz.minisig');
    const v = spawnSync('minisign', ['-V', '-p', pubFile, '-m', file, '-x', sig], { encoding: 'utf8' });
    assert.equal(v.status, 0, v.stderr + v.stdout);
  }
  // The secret key file is in minisign's own format: the tool signs with it.
  const own = path.join(dir, 'own.minisig');
  const s = spawnSync('minisign', ['-S', '-s', path.join(cloud.stateDir, 'updater', 'minisign.key'), '-m', file, '-x', own], { encoding: 'utf8', input: '' });
  assert.equal(s.status, 0, s.stderr + s.stdout);
  assert.equal(spawnSync('minisign', ['-V', '-p', pubFile, '-m', file, '-x', own]).status, 0);
});

test('publishing refuses bad requests', async () => {
  const cases = [
    [{ file: 'a.tar.gz', archive_base64: '' }, '"version"'],
    [{ version: 'latest', file: 'a.tar.gz', archive_base64: '' }, '"version"'],
    [{ version: '1.4.0', file: '../a.tar.gz', archive_base64: '' }, '"file"'],
    [{ version: '1.4.0', file: '.hidden', archive_base64: '' }, '"file"'],
    [{ version: '1.4.0', file: 'a.tar.gz', archive_base64: 'not base64!' }, '"archive_base64"'],
    [{ version: '1.4.0', file: 'missing.tar.gz' }, 'No file missing.tar.gz'],
    [{ version: '1.4.0', file: 'a.tar.gz', archive_base64: '', trusted_comment: 'a\nb' }, '"trusted_comment"'],
    [{ version: '1.4.0', file: 'a.tar.gz', archive_base64: '', platform: '../x' }, '"platform"'],
  ];
  for (const [body, message] of cases) {
    const r = await cloud.call('control', 'POST', '/control/releases', { body });
    assert.equal(r.status, 422, JSON.stringify(body));
    assert.ok(r.json.message.includes(message), `${JSON.stringify(body)}: ${r.text}`);
  }
});
