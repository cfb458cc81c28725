// The launch road through the updater window with the real pages (web/dist): an unreachable
// feed leads to `main`; a newer release signed by the demo cloud is downloaded, verified,
// installed into the running executable's folder and started in place of the running program;
// a release whose archive does not match its signature is never installed.
// Run inside a private network namespace (see the helper rules): the demo cloud listens on free
// loopback ports here.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import crypto from 'node:crypto';
import { copyFileSync, existsSync, mkdirSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { binaryPath, repoRoot, startApp, waitFor } from './lib/app.mjs';
import { privateDir, startCloud } from '../../tools/demo-cloud/test-support/helpers.mjs';

const webDist = path.join(repoRoot, 'web', 'dist');
const sha256 = (file) => crypto.createHash('sha256').update(readFileSync(file)).digest('hex');

// A copy of the built program in a folder of its own: the folder the updater installs into.
function installFolder() {
  const dir = path.join(privateDir('tnw-e2e-install-'), 'tarnwell-app');
  mkdirSync(path.join(dir, 'models'), { recursive: true });
  copyFileSync(binaryPath(), path.join(dir, 'tarnwell'));
  writeFileSync(path.join(dir, 'models', 'keep.txt'), 'a downloaded model stays');
  return dir;
}

// Release 1.4.0: a stand-in program that writes how it was started to a marker file.
function releaseArchive() {
  const staging = privateDir('tnw-e2e-release-');
  const program = path.join(staging, 'tarnwell');
  writeFileSync(
    program,
    '#!/bin/sh\n# Release 1.4.0 stand-in: records how it was started, then ends.\n' +
      'printf \'%s\\n\' "version=1.4.0" "pid=$$" "$@" > "$TARNWELL_E2E_RELAUNCH_MARKER"\n',
    { mode: 0o755 },
  );
  writeFileSync(path.join(staging, 'NOTES.txt'), 'Release 1.4.0');
  const archive = path.join(privateDir('tnw-e2e-archive-'), 'tarnwell-1.4.0.tar.gz');
  const tar = spawnSync('tar', ['-czf', archive, '-C', staging, 'tarnwell', 'NOTES.txt'], { encoding: 'utf8' });
  assert.equal(tar.status, 0, tar.stderr);
  return readFileSync(archive);
}

async function closedPort() {
  return new Promise((resolve) => {
    const server = net.createServer();
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// Starts the copy in `dir` instead of the built program.
async function startInstalled(dir, options) {
  const saved = process.env.TARNWELL_BINARY;
  process.env.TARNWELL_BINARY = path.join(dir, 'tarnwell');
  try {
    return await startApp(options);
  } finally {
    if (saved === undefined) delete process.env.TARNWELL_BINARY;
    else process.env.TARNWELL_BINARY = saved;
  }
}

// A control call of the demo cloud. A kept-alive connection that the server closed while the app
// of the previous test shut down is reset on reuse: the call is then made once more.
async function control(cloud, method, route, body) {
  try {
    return await cloud.control(method, route, body);
  } catch (error) {
    if (error?.cause?.code !== 'ECONNRESET') throw error;
    return cloud.control(method, route, body);
  }
}

// Waits until the `updater` window is gone and `main` is shown.
async function mainShownAndUpdaterClosed(session) {
  await waitFor(async () => {
    const labels = [];
    for (const handle of await session.handles()) {
      await session.switchTo(handle);
      labels.push(await session.execute('return window.__native ? window.__native.label : null'));
    }
    return labels.length === 1 && labels[0] === 'main';
  }, 'only main to remain', 30000);
  await session.useWindow('main');
  return waitFor(async () => (await session.execute('return document.visibilityState')) === 'visible', 'main to be shown');
}

describe('the updater window at launch', () => {
  let cloud;
  before(() => {
    assert.ok(existsSync(path.join(webDist, 'index.html')), 'the real pages are needed: cd web && npm run build');
  });
  before(async () => {
    cloud = await startCloud();
  });
  after(async () => {
    await cloud?.close();
  });

  test('with the feed unreachable, main is shown and the updater closes', async () => {
    const feed = `http://127.0.0.1:${await closedPort()}/releases/linux/latest.json`;
    const app = await startApp({
      env: { TARNWELL_WEB_ROOT: webDist, TARNWELL_UPDATER_ENDPOINT: feed, TARNWELL_UPDATER_PUBKEY: cloud.updater.public_key },
    });
    try {
      await mainShownAndUpdaterClosed(app.session);
      const log = await waitFor(() => app.home.log().match(/\[ERROR\] Update failed: .*/)?.[0], 'the failure in the log');
      assert.ok(log.includes(`Could not fetch a valid release JSON from the remote: error sending request for url (${feed})`), log);
    } finally {
      await app.close();
    }
  });

  test('a release whose archive does not match its signature is never installed', async () => {
    const dir = installFolder();
    const before = sha256(path.join(dir, 'tarnwell'));
    const archive = releaseArchive();
    await control(cloud, 'POST', '/control/releases', { version: '1.4.0', file: 'tampered.tar.gz', archive_base64: archive.toString('base64') });
    // Someone changes the archive after it was signed.
    const tampered = Buffer.from(archive);
    tampered[tampered.length - 20] ^= 0xff;
    writeFileSync(path.join(cloud.stateDir, 'releases', 'tampered.tar.gz'), tampered);

    const app = await startInstalled(dir, {
      env: {
        TARNWELL_WEB_ROOT: webDist,
        TARNWELL_UPDATER_ENDPOINT: `${cloud.urls.backend}/releases/linux/latest.json`,
        TARNWELL_UPDATER_PUBKEY: cloud.updater.public_key,
      },
    });
    try {
      await mainShownAndUpdaterClosed(app.session);
      const log = await waitFor(() => app.home.log().match(/\[ERROR\] Update failed: .*/)?.[0], 'the failure in the log');
      assert.ok(log.includes('Failed to verify the update: the release archive does not match its signature'), log);
      assert.equal(sha256(path.join(dir, 'tarnwell')), before, 'the program is unchanged');
      assert.deepEqual(readdirSync(dir).sort(), ['models', 'tarnwell'], 'nothing was added or left behind');
      const downloads = (await control(cloud, 'GET', '/control/requests?path=/releases/files/tampered.tar.gz')).data;
      assert.ok(downloads.length >= 1, 'the archive was downloaded');
    } finally {
      await app.close();
    }
  });

  test('a newer signed release is installed and started in place of the running program', async () => {
    const dir = installFolder();
    const marker = path.join(privateDir('tnw-e2e-marker-'), 'relaunched.txt');
    const archive = releaseArchive();
    await control(cloud, 'POST', '/control/releases', {
      version: '1.4.0',
      notes: 'Faster start',
      file: 'tarnwell-1.4.0.tar.gz',
      archive_base64: archive.toString('base64'),
    });
    // The first feed request waits a little, so the WebDriver session is up before the program
    // is replaced.
    await control(cloud, 'POST', '/control/faults', { path: '/releases/linux/latest.json', delay_ms: 1500, times: 1 });

    const app = await startInstalled(dir, {
      env: {
        TARNWELL_WEB_ROOT: webDist,
        TARNWELL_UPDATER_ENDPOINT: `${cloud.urls.backend}/releases/linux/latest.json`,
        TARNWELL_UPDATER_PUBKEY: cloud.updater.public_key,
        TARNWELL_E2E_RELAUNCH_MARKER: marker,
      },
    });
    const [appPid] = app.appPids();
    try {
      const started = await waitFor(() => existsSync(marker) && readFileSync(marker, 'utf8'), 'the new release to start', 60000);
      const lines = started.trim().split('\n');
      assert.equal(lines[0], 'version=1.4.0');
      assert.equal(lines[1], `pid=${appPid}`, 'the running process became the new program (same process, same arguments)');
      assert.ok(lines.slice(2).includes('--automation'), started);
      assert.equal(readFileSync(path.join(dir, 'tarnwell'), 'utf8').includes('Release 1.4.0 stand-in'), true);
      assert.equal(readFileSync(path.join(dir, 'NOTES.txt'), 'utf8'), 'Release 1.4.0');
      assert.equal(readFileSync(path.join(dir, 'models', 'keep.txt'), 'utf8'), 'a downloaded model stays');
      assert.deepEqual(readdirSync(dir).sort(), ['NOTES.txt', 'models', 'tarnwell'], 'no work folder is left');
      const log = app.home.log();
      assert.match(log, /\[tarnwell_lib::updater\]\[INFO\] the signature of release 1\.4\.0 verified with key [0-9A-F]{16}/);
      assert.match(log, /\[tarnwell_lib::updater\]\[INFO\] installed release 1\.4\.0 in /);
    } finally {
      await app.close();
    }
  });
});

// The demo services' state folder whose release key the build put into its manifest (none when
// the build was given a release key of its own).
function buildDemoStateDir() {
  try {
    const cache = readFileSync(path.join(path.dirname(binaryPath()), 'CMakeCache.txt'), 'utf8');
    if (!/^TARNWELL_UPDATER_PUBKEY:[A-Z]+=demo$/m.test(cache)) return null;
    return cache.match(/^TARNWELL_DEMO_STATE_DIR:[A-Z]+=(.*)$/m)?.[1].trim() || null;
  } catch {
    return null;
  }
}

// No key given at start: the program verifies with the release key the build put into its
// manifest, by default the one of the demo services' own state folder.
describe("the build's own release key", { skip: !buildDemoStateDir() && 'the build trusts a release key of its own' }, () => {
  let cloud;
  before(async () => {
    // That folder's keys, with releases and models kept elsewhere.
    cloud = await startCloud(['--releases-dir', privateDir('tnw-e2e-releases-'), '--models-dir', privateDir('tnw-e2e-models-')], {
      stateDir: buildDemoStateDir(),
    });
  });
  after(async () => {
    await cloud?.close();
  });

  test('verifies a release signed by the demo services without TARNWELL_UPDATER_PUBKEY', async () => {
    const dir = installFolder();
    const marker = path.join(privateDir('tnw-e2e-marker-'), 'relaunched.txt');
    await control(cloud, 'POST', '/control/releases', {
      version: '1.4.0',
      file: 'tarnwell-1.4.0.tar.gz',
      archive_base64: releaseArchive().toString('base64'),
    });
    await control(cloud, 'POST', '/control/faults', { path: '/releases/linux/latest.json', delay_ms: 1500, times: 1 });
    const app = await startInstalled(dir, {
      env: {
        TARNWELL_WEB_ROOT: webDist,
        TARNWELL_UPDATER_ENDPOINT: `${cloud.urls.backend}/releases/linux/latest.json`,
        TARNWELL_UPDATER_PUBKEY: '',
        TARNWELL_E2E_RELAUNCH_MARKER: marker,
      },
    });
    try {
      await waitFor(() => existsSync(marker) || /\[ERROR\] Update failed: .*/.test(app.home.log()), 'the update to end', 60000);
      assert.ok(existsSync(marker), app.home.log().match(/\[ERROR\] Update failed: .*/)?.[0]);
      assert.equal(readFileSync(marker, 'utf8').split('\n')[0], 'version=1.4.0');
      assert.match(app.home.log(), new RegExp(`the signature of release 1\\.4\\.0 verified with key ${cloud.updater.key_id}`));
    } finally {
      await app.close();
    }
  });
});
