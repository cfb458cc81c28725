// SIGTERM (a logout), SIGINT (Ctrl-C) and SIGHUP (a closed terminal) end the app as Quit does:
// the settings are written once more and its helper processes end; the app then ends by the
// signal, so whoever started it sees why. (run.sh gives the run a PID namespace of its own.)
import assert from 'node:assert/strict';
import { existsSync, readFileSync, rmSync } from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import { childrenOf, launchApp, makeHome, running, waitFor } from './lib/app.mjs';

for (const signal of ['SIGTERM', 'SIGINT', 'SIGHUP']) {
  test(`${signal} writes the settings and ends the app like Quit`, async () => {
    const home = makeHome();
    const app = launchApp(home);
    const { output } = app;
    try {
      const storeFile = path.join(home.dataDir, 'store.json');
      await waitFor(() => output().includes('window main created') && existsSync(storeFile), 'the app to start', 60000);
      assert.ok(JSON.parse(readFileSync(storeFile, 'utf8')).app_open_since, 'the start time is stored');
      const helpers = childrenOf(app.child.pid);
      assert.ok(helpers.length > 0, 'the web processes run');
      // Only the exit can write the settings again now.
      rmSync(storeFile);

      app.child.kill(signal);
      const end = await app.ended;
      assert.deepEqual(end, { code: null, signal }, output());
      assert.ok(output().includes(`${signal} received: quitting`), output());
      assert.ok(existsSync(storeFile), 'the settings were written at exit');
      assert.ok(JSON.parse(readFileSync(storeFile, 'utf8')).app_open_since);
      await waitFor(() => !helpers.some(running), 'the helper processes to end');
    } finally {
      await app.kill();
      home.remove();
    }
  });
}
