// The installed program (tests/install/check.sh installs it into $TARNWELL_INSTALL_PREFIX) finds
// its pages, resource folder, helper programs, Piper and models in the installed tree, with none
// of the variables that point them elsewhere set.
import assert from 'node:assert/strict';
import { cpSync, mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { fixturePages, startApp, waitFor } from '../e2e/lib/app.mjs';

const prefix = process.env.TARNWELL_INSTALL_PREFIX;
const appDir = prefix && path.join(prefix, 'lib', 'tarnwell');
const dataDir = prefix && path.join(prefix, 'share', 'tarnwell');

describe('the installed program', { skip: !prefix && 'run through tests/install/check.sh' }, () => {
  let app;
  let session;
  let record;
  const marker = `installed pages ${process.pid}`;

  before(async () => {
    // The installed pages become the tiny fixture pages plus a marker, so only the installed
    // folder can answer them (the source tree's web/dist holds the real pages).
    const web = path.join(dataDir, 'web');
    rmSync(web, { recursive: true, force: true });
    cpSync(fixturePages, web, { recursive: true });
    writeFileSync(path.join(web, 'install-marker.txt'), marker);
    // A downloaded model in the installed models folder.
    mkdirSync(path.join(appDir, 'models', 'tiny'), { recursive: true });
    writeFileSync(path.join(appDir, 'models', 'tiny', 'tiny.gguf'), 'GGUF');
    writeFileSync(path.join(appDir, 'models', 'tiny', 'tokenizer.json'), '{}');

    app = await startApp({
      env: {
        TARNWELL_WEB_ROOT: '',
        TARNWELL_RESOURCE_DIR: '',
        TARNWELL_TOOL_DIR: '',
        TARNWELL_STANDIN_NSS: '0',
        XDG_CURRENT_DESKTOP: '',
      },
      prepare(home) {
        record = path.join(home.env.HOME, 'standin-calls.jsonl');
        process.env.TARNWELL_STANDIN_RECORD = record;
      },
    });
    session = app.session;
    await session.waitForPage('main');
  });

  after(async () => {
    if (app) await app.close();
  });

  test('serves the installed pages', async () => {
    const [href, text] = await session.executeAsync(
      `const done = arguments[arguments.length - 1];
       fetch('/install-marker.txt').then((r) => r.text()).then((t) => done([location.href, t]), (e) => done([location.href, String(e)]));`,
    );
    assert.match(href, /^app:\/\/localhost\//);
    assert.equal(text, marker);
  });

  test('reads the root certificate from the installed resource folder and runs the installed stand-ins', async () => {
    const certificate = path.join(dataDir, 'resources', 'certificates', 'ca.crt');
    assert.deepEqual(await session.invoke('get_certificate_path'), { ok: true, value: certificate });
    assert.deepEqual(await session.invoke('check_certificate'), { ok: true, value: 'NOT_OK' });
    assert.deepEqual(await session.invoke('install_certificate'), { ok: true, value: 'OK' });
    assert.deepEqual(await session.invoke('check_certificate'), { ok: true, value: 'OK' });
    assert.equal((await session.invoke('disable_proxy')).ok, true);
    assert.deepEqual(await session.invoke('check_proxy_status'), { ok: true, value: false });
    assert.equal((await session.invoke('reset_camera_permission', { origin: 'app://localhost' })).ok, true);

    // No such tools exist on the search path: every call reached the installed stand-ins.
    const tools = new Set(
      readFileSync(record, 'utf8').trim().split('\n').map((line) => JSON.parse(line).tool),
    );
    assert.deepEqual([...tools].sort(), ['defaults', 'networksetup', 'security', 'tccutil']);
  });

  test('starts the installed presence detector', async () => {
    await session.execute(
      `window.presenceErrors = [];
       window.__native.listen('presence-error', (e) => window.presenceErrors.push(e.payload));`,
    );
    assert.deepEqual(await session.invoke('start_presence_detector', { cameraIndex: '97' }), { ok: true, value: null });
    // Only the detector itself reports the camera it could not open.
    const errors = await waitFor(async () => {
      const seen = await session.execute('return window.presenceErrors');
      return seen.length > 0 && seen;
    }, 'the detector to report the missing camera');
    assert.match(JSON.stringify(errors[0]), /\/dev\/video97/);
  });

  test('runs the installed Piper with its voice files', async () => {
    const run = await session.invoke('run_piper_to_file', { text: 'Ready' });
    assert.equal(run.ok, true, run.error);
    assert.equal(run.value, path.join(app.home.dataDir, 'output.wav'));
    assert.equal(readFileSync(run.value).subarray(0, 4).toString('latin1'), 'RIFF');
  });

  test('lists the models of the installed models folder', async () => {
    assert.deepEqual(await session.invoke('get_downloaded_models'), { ok: true, value: ['tiny'] });
  });
});
