// One running instance per user: a second launch hands its arguments to the running app and ends.
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import path from 'node:path';
import { spawn, spawnSync } from 'node:child_process';
import { test } from 'node:test';

import { binaryPath, makeHome, waitFor } from './lib/app.mjs';

test('a second launch reaches the running app with its deep link and exits 0', async () => {
  const home = makeHome();
  const env = { ...process.env, ...home.env };
  const first = spawn(binaryPath(), [], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  first.stdout.on('data', (d) => (out += d));
  first.stderr.on('data', (d) => (out += d));
  try {
    const socket = path.join(home.env.XDG_RUNTIME_DIR, 'com.tarnwell-app.app', 'instance.sock');
    await waitFor(() => existsSync(socket), 'the running instance to listen');
    // The second launch needs no display: it only hands over.
    const secondEnv = { ...env };
    delete secondEnv.DISPLAY;
    const second = spawnSync(binaryPath(), ['tarnwellhq://slack?key=not-a-real-key'], { env: secondEnv, encoding: 'utf8', timeout: 20000 });
    assert.equal(second.status, 0, second.stderr);
    // The running app starts the key exchange with the handed-over arguments (it fails here).
    await waitFor(() => out.includes('Failed to exchange token'), 'the deep-link key task in the running app');
    assert.equal(first.exitCode, null, 'the first instance keeps running');
  } finally {
    first.kill('SIGTERM');
    await new Promise((resolve) => (first.exitCode !== null || first.signalCode !== null ? resolve() : first.once('exit', resolve)));
    home.remove();
  }
});
