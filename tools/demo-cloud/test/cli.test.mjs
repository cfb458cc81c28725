// The command-line process: configuration by flags and environment, the ready line, loopback
// binding, clean stop on SIGTERM.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { fileURLToPath } from 'node:url';
import { createInterface } from 'node:readline';
import { privateDir } from '../test-support/helpers.mjs';
import { parseConfig } from '../lib/config.mjs';

const SERVER = path.join(path.dirname(fileURLToPath(import.meta.url)), '..', 'server.mjs');

test('the process prints one ready line, serves on 127.0.0.1 only and stops on SIGTERM', { timeout: 30000 }, async () => {
  const dir = privateDir();
  const env = { PATH: process.env.PATH, HOME: dir, TARNWELL_DEMO_STATE_DIR: path.join(dir, 'state'), TARNWELL_DEMO_QUIET: '1' };
  const child = spawn(process.execPath, [SERVER, '--backend-port=0', '--realtime-port', '0', '--okr-port', '0', '--account-port', '0', '--slack-port', '0', '--control-port', '0', '--ready-file', path.join(dir, 'ready.json')], {
    env,
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  try {
    const [line] = await once(createInterface({ input: child.stdout }), 'line');
    const ready = JSON.parse(line);
    assert.equal(ready.event, 'ready');
    assert.equal(ready.state_dir, path.join(dir, 'state'));
    for (const url of Object.values(ready.urls)) assert.match(url, /^(http|ws):\/\/127\.0\.0\.1:\d+/);
    const info = await fetch(`${ready.urls.control}/control/info`).then((r) => r.json());
    assert.equal(info.ports.backend, ready.ports.backend);
    assert.equal(info.realtime.key, ready.realtime.key);
    assert.equal(JSON.stringify(info).includes('secret'), false, 'the info names no secret');
  } finally {
    child.kill('SIGTERM');
  }
  const [code] = await once(child, 'exit');
  assert.equal(code, 0);
});

test('configuration: flags win over the environment, bad values are refused', () => {
  const env = { TARNWELL_DEMO_BACKEND_PORT: '5000', TARNWELL_DEMO_STATE_DIR: '/tmp/x-state', TARNWELL_DEMO_AUTO_APPROVE: '101' };
  const c = parseConfig(['--backend-port', '6000'], env);
  assert.equal(c.ports.backend, 6000);
  assert.equal(c.ports.realtime, 47802);
  assert.equal(c.stateDir, '/tmp/x-state');
  assert.equal(c.modelsDir, '/tmp/x-state/models');
  assert.equal(c.autoApprove, 101);
  assert.equal(parseConfig([], { HOME: '/home/u' }).stateDir, '/home/u/.local/state/tarnwell-demo-cloud');
  for (const argv of [['--backend-port', '70000'], ['--backend-port', 'abc'], ['--nope'], ['--state-dir']]) {
    assert.throws(() => parseConfig(argv, {}), Error, argv.join(' '));
  }
});

test('a port already taken is reported and the process exits with an error', { timeout: 30000 }, async () => {
  const dir = privateDir();
  const http = await import('node:http');
  const blocker = http.createServer();
  blocker.listen(0, '127.0.0.1');
  await once(blocker, 'listening');
  try {
    const child = spawn(process.execPath, [SERVER, '--backend-port', String(blocker.address().port), '--state-dir', path.join(dir, 'state')], { stdio: ['ignore', 'pipe', 'pipe'] });
    let err = '';
    child.stderr.on('data', (d) => (err += d));
    const [code] = await once(child, 'exit');
    assert.equal(code, 1);
    assert.match(err, /Cannot listen for backend/);
  } finally {
    blocker.close();
  }
});
