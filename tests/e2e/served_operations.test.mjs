// The list of platform operations the shell serves (src/host/served_operations.json), which the
// page tests' fake shell serves, checked against the real app: every operation the manifest
// grants to `main` is called through the real bridge, and it must be served exactly when listed.
// The calls carry arguments that each service refuses, or are harmless, so nothing changes.
import assert from 'node:assert/strict';
import { linkSync, mkdtempSync, readFileSync, rmSync, unlinkSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { binaryPath, repoRoot, startApp } from './lib/app.mjs';

const readJson = (file) => JSON.parse(readFileSync(path.join(repoRoot, file), 'utf8'));
const manifest = readJson('manifest/tarnwell.json');
const served = readJson('src/host/served_operations.json');

// One set of arguments for every probe: no window has this label, a store path must be a plain
// file name, an id, exit code, port or listener configuration of the wrong type is refused.
const PROBE = { label: 'no-such-window', path: 'not/a/plain/name', id: 42, code: 'none', port: 'none', config: 'none' };

let app;
let dir;

before(async () => {
  // Run from a link of the binary that is removed once the app runs: a restart then fails
  // ("Failed to restart the application: ...") instead of ending the session.
  dir = mkdtempSync(path.join(os.tmpdir(), 'tarnwell-served-'));
  const exe = path.join(dir, 'tarnwell');
  linkSync(binaryPath(), exe);
  app = await startApp({ binary: exe });
  unlinkSync(exe);
  await app.session.waitForPage('main');
});

after(async () => {
  await app?.close();
  if (dir) rmSync(dir, { recursive: true, force: true });
});

test('the operations granted to main are served exactly when the list names them', async () => {
  const granted = [...new Set(manifest.permissions.sets.filter((set) => set.windows.includes('main')).flatMap((set) => set.commands))].sort();
  const mismatches = [];
  for (const name of granted) {
    const [service, operation] = name.split('|');
    const answer = await app.session.invoke(`plugin:${name}`, PROBE);
    const unavailable = !answer.ok && answer.error === `plugin:${name} is not available in this version`;
    assert.ok(answer.ok || !/not allowed on window/.test(answer.error), `${name}: ${answer.error}`);
    const listed = served[service]?.includes(operation) ?? false;
    if (listed === unavailable) mismatches.push(`${name}: ${listed ? 'listed but not served' : 'served but not listed'} (${JSON.stringify(answer)})`);
  }
  assert.deepEqual(mismatches, []);
  // The app is still there, on its page.
  assert.equal(await app.session.execute('return window.__native.label'), 'main');
});

test('every listed operation is one the manifest names', () => {
  const named = new Set(manifest.permissions.sets.flatMap((set) => set.commands));
  const unknown = Object.entries(served).flatMap(([service, operations]) => operations.map((op) => `${service}|${op}`)).filter((name) => !named.has(name));
  // Served, but granted to no window by the manifest: the pages can never call them.
  assert.deepEqual(unknown, ['window|set_always_on_top']);
});
