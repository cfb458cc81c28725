// The coach with the real pages, the demo cloud and real models: the AI Agent tab downloads the
// catalogue's tiny model with its progress, the coach test page gets that model's answer, and a
// model that is not the active one is deleted again.
//
// The demo cloud makes its catalogue models on their first download (tools/model-gen script
// models): each answers exactly its fixture `text`, so the answer on the page tells which model
// file wrote it. The app runs from a private install folder, so that the models folder beside the
// executable is this test's own.
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { copyFileSync, existsSync, linkSync, mkdtempSync, readdirSync, readFileSync, rmSync, statSync, symlinkSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { binaryPath, waitFor } from './lib/app.mjs';
import { fixture } from './lib/cloud.mjs';
import { endDemo, startSignedIn } from './lib/demo.mjs';
import { closeSettings, goTo, openSettings, storeValue, typeInto } from './lib/ui.mjs';

const TINY = 'tarnwell-tiny/tarnwell-tiny.gguf';
const SCRIPT = 'tarnwell-script/tarnwell-script.gguf';
const says = (filename) => fixture.models.find((m) => m.filename === filename).generate.text;

const sha256 = (file) => createHash('sha256').update(readFileSync(file)).digest('hex');
const row = (filename) => `[data-model-row="${filename}"]`;

// A folder holding the executable (a hard link, else a copy) and links to the tools beside it.
function privateInstall() {
  const built = binaryPath();
  const dir = mkdtempSync(path.join(os.tmpdir(), 'tarnwell-e2e-install-'));
  const exe = path.join(dir, 'tarnwell');
  try {
    linkSync(built, exe);
  } catch {
    copyFileSync(built, exe);
  }
  for (const name of readdirSync(path.dirname(built))) {
    if (['security', 'networksetup', 'defaults', 'tccutil', 'presence_detector', 'binaries'].includes(name)) {
      symlinkSync(path.join(path.dirname(built), name), path.join(dir, name));
    }
  }
  return { dir, exe, built };
}

describe('the coach with downloaded models', () => {
  let cloud;
  let app;
  let install;
  let modelsSource;

  before(async () => {
    install = privateInstall();
    ({ cloud, app } = await startSignedIn({ options: { binary: install.exe } }));
    modelsSource = path.join(cloud.stateDir, 'models');
  });

  after(async () => {
    await endDemo({ cloud, app });
    if (install) rmSync(install.dir, { recursive: true, force: true });
  });

  test('switching the coach on downloads the default model with its progress shown', async () => {
    const { session } = app;
    const models = path.join(install.dir, 'models');
    await openSettings(app, 'ai-agent');
    await session.waitForSelector(`${row(TINY)} [data-action="download"]`);
    assert.equal((await session.text(`${row(TINY)} td`)).trim(), 'Tarnwell Tiny Coach Default');
    assert.equal(await session.execute(`return document.querySelector('${row(TINY)}').classList.contains('selected')`), true);

    // Every text the download panel shows, as it changes.
    await session.execute(`
      window.__panel = [];
      const seen = () => {
        const get = (css) => document.querySelector(css)?.innerText.trim();
        const now = [get('[data-ai-step]'), get('[data-ai-sizes]'), get('[data-ai-percent]')].join(' | ');
        if (document.querySelector('[data-ai-download]') && window.__panel.at(-1) !== now) window.__panel.push(now);
      };
      new MutationObserver(seen).observe(document.body, { subtree: true, childList: true, characterData: true });`);
    // The model file is held back a moment, so the panel can be seen between the two files.
    await cloud.fault({ service: 'backend', method: 'GET', path: `/files/models/${TINY}`, delay_ms: 1500, times: 1 });

    await session.click('[data-ai-switch]');
    await session.waitForSelector('[data-dialog="ai-enable"]');
    await session.waitForText("we'll download the AI Agent to your device", { css: '[data-dialog="ai-enable"]' });
    await session.click('[data-action="enable-download"]');

    await session.waitForText('1/2 Downloading tokenizer', { css: '[data-ai-step]' });
    assert.equal(await session.execute(`return document.querySelector('[data-ai-switch]').disabled`), true);
    assert.match(await session.text('[data-ai-download]'), /Tarnwell Tiny Coach - 9 MB/);

    await session.waitForSelector(`${row(TINY)} [data-action="active"]`, 30000);
    const shown = await session.execute('return window.__panel');
    const tinyMB = (statSync(path.join(modelsSource, TINY)).size / 1048576).toFixed(2);
    assert.ok(shown.some((s) => s.startsWith('2/2 Downloading model') && /\| (\d|[1-9]\d)% *$/.test(s) && !s.endsWith('100%')), JSON.stringify(shown));
    assert.ok(shown.includes(`2/2 Downloading model | ${tinyMB}MB / ${tinyMB}MB | 100%`), JSON.stringify(shown));

    // The files are the catalogue's, the choice is stored, the switch is on and the title bar
    // shows the coach.
    assert.equal(sha256(path.join(models, TINY)), sha256(path.join(modelsSource, TINY)));
    assert.ok(existsSync(path.join(models, 'tarnwell-tiny', 'tokenizer.json')));
    assert.equal(await session.text(`${row(TINY)} td:nth-child(3)`), 'Downloaded');
    assert.equal(await session.execute(`return document.querySelector('[data-ai-switch]').getAttribute('aria-checked')`), 'true');
    assert.equal(await storeValue(session, 'ai_enabled'), true);
    assert.equal(await storeValue(session, 'ai_active_model'), TINY);
    await session.waitForSelector('[data-titlebar] button[title="Ai Enabled"]');
    const lookups = await cloud.requests({ service: 'backend', method: 'POST', path: '/api/v1/models/:id' });
    assert.deepEqual(lookups.map((r) => [r.path, r.status]), [['/api/v1/models/1', 200]]);
    await closeSettings(app);
  });

  test("the coach test page answers with the active model's words", async () => {
    const { session } = app;
    await goTo(session, '/ai-test', 'ai-test');
    await session.click('[data-launcher]');
    await session.waitForText('Online', { css: '[data-presence]' });
    await session.waitForText('Model: tarnwell-tiny.gguf', { css: '[data-model]' });
    await typeInto(session, '[data-input]', 'What should I do next?');
    await session.click('[data-send]');
    await session.waitForText('What should I do next?', { css: '[data-chat] [data-role="user"]' });
    const answers = await waitFor(
      async () => {
        const texts = await session.execute(`return [...document.querySelectorAll('[data-chat] [data-role="assistant"] .bubble')].map((e) => e.innerText.trim())`);
        return texts.length >= 2 ? texts : false;
      },
      "the model's answer",
      120000,
    );
    assert.equal(answers.at(-1), says(TINY));
  });

  test('a second model takes over and the first one is deleted', async () => {
    const { session } = app;
    const models = path.join(install.dir, 'models');
    await openSettings(app, 'ai-agent');
    await session.waitForSelector(`${row(TINY)} [data-action="active"]`);
    // Downloading another model from its row makes it the active one.
    await session.click(`${row(SCRIPT)} [data-action="download"]`);
    await session.waitForSelector(`${row(SCRIPT)} [data-action="active"]`, 30000);
    assert.equal(await storeValue(session, 'ai_active_model'), SCRIPT);
    assert.equal(await storeValue(session, 'ai_enabled'), true);

    await session.click(`${row(TINY)} [data-action="delete"]`);
    await session.waitForText('Tarnwell Tiny Coach will be permanently removed from your device.', { css: '[data-dialog="ai-delete"]' });
    await session.click('[data-action="delete-confirm"]');
    await session.waitForSelector(`${row(TINY)} [data-action="download"]`);
    assert.equal(await session.text(`${row(TINY)} td:nth-child(3)`), 'Not Installed');
    assert.deepEqual(readdirSync(models), ['tarnwell-script']);
    const listed = await session.invoke('get_downloaded_models', {});
    assert.deepEqual(listed, { ok: true, value: ['tarnwell-script'] });
    // The coach stays on with the model that is left.
    assert.equal(await storeValue(session, 'ai_enabled'), true);
    assert.equal(await storeValue(session, 'ai_active_model'), SCRIPT);
    assert.equal(await session.execute(`return document.querySelector('[data-ai-switch]').getAttribute('aria-checked')`), 'true');
    await closeSettings(app);

    // The coach test page follows the change of model (the press outside closed its chat).
    if (!(await session.execute(`return !!document.querySelector('[data-chat]')`))) await session.click('[data-launcher]');
    await session.waitForText('Model: tarnwell-script.gguf', { css: '[data-model]' });
    await typeInto(session, '[data-input]', 'Am I on track?');
    await session.click('[data-send]');
    await waitFor(
      async () =>
        (await session.execute(`return [...document.querySelectorAll('[data-chat] [data-role="assistant"] .bubble')].map((e) => e.innerText.trim())`)).at(-1) === says(SCRIPT),
      "the second model's answer",
      120000,
    );
  });
});
