// One running instance per user: a second launch hands its arguments to the running app and ends;
// a launch that can do neither ends with an error. A second launch without a deep link brings the
// main window back (the way back after Close on a desktop without a tray).
import assert from 'node:assert/strict';
import { chmodSync, existsSync, mkdirSync } from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { execFileSync, spawn, spawnSync } from 'node:child_process';
import { after, before, describe, test } from 'node:test';

import { binaryPath, launchApp, makeHome, repoRoot, waitFor } from './lib/app.mjs';
import { demoUpdaterEnv, endDemo, startDemo, startOnSignInPage } from './lib/demo.mjs';
import { waitForWindow, windowLabels } from './lib/session.mjs';

// Two roads of a second launch: the program started with the address, and the desktop opening the
// address through the entry scripts/register-deep-link.sh made for this build, with xdg-open on a
// desktop it does not know (it then reads the entry's Exec line itself, taking its first word as
// the program). Neither needs a display of its own: the launch only hands over.
const ADDRESS = 'tarnwellhq://slack?key=not-a-real-key';
const secondLaunches = [
  {
    how: 'the program started with the address',
    launch(env) {
      const own = { ...env };
      delete own.DISPLAY;
      return spawnSync(binaryPath(), [ADDRESS], { env: own, encoding: 'utf8', timeout: 20000 });
    },
  },
  {
    how: "xdg-open through the build's registered entry, on an unknown desktop",
    // xdg-open's own reading of Exec cannot run a quoted program path.
    skip: /[\s"'\\><~|&;$*?#()`]/.test(binaryPath()) && 'the program path needs quoting',
    launch(env) {
      const unknown = { ...env };
      delete unknown.XDG_CURRENT_DESKTOP;
      const registered = spawnSync('bash', [path.join(repoRoot, 'scripts', 'register-deep-link.sh'), binaryPath()], { env: unknown, encoding: 'utf8' });
      assert.equal(registered.status, 0, registered.stderr);
      return spawnSync('xdg-open', [ADDRESS], { env: unknown, encoding: 'utf8', timeout: 20000 });
    },
  },
];

for (const { how, skip, launch } of secondLaunches) {
  test(`a second launch reaches the running app with its deep link and exits 0: ${how}`, { skip }, async () => {
    const home = makeHome();
    const env = { ...process.env, ...home.env };
    const first = spawn(binaryPath(), [], { env, stdio: ['ignore', 'pipe', 'pipe'] });
    let out = '';
    first.stdout.on('data', (d) => (out += d));
    first.stderr.on('data', (d) => (out += d));
    try {
      const socket = path.join(home.env.XDG_RUNTIME_DIR, 'com.tarnwell-app.app', 'instance.sock');
      await waitFor(() => existsSync(socket), 'the running instance to listen');
      const second = launch(env);
      assert.equal(second.status, 0, `${second.stdout}${second.stderr}`);
      // The running app starts the key exchange with the handed-over arguments (it fails here).
      await waitFor(() => out.includes('Failed to exchange token'), 'the deep-link key task in the running app');
      assert.equal(first.exitCode, null, 'the first instance keeps running');
    } finally {
      first.kill('SIGTERM');
      await new Promise((resolve) => (first.exitCode !== null || first.signalCode !== null ? resolve() : first.once('exit', resolve)));
      home.remove();
    }
  });
}

// A launch that can neither be the one running instance nor hand itself over must not run a
// second full instance: it ends with an error on standard error and in the log.
describe('a launch that cannot be the one instance', () => {
  // Starts the program with a display (a second instance would run for good) and waits for its end.
  async function launch(home) {
    const app = launchApp(home);
    try {
      // A guard against a second instance that keeps running, not a time check.
      const end = await Promise.race([app.ended, new Promise((resolve) => setTimeout(() => resolve(null), 60000))]);
      assert.ok(end, `the launch kept running as a second instance\n${app.output()}`);
      return { ...end, output: app.output() };
    } finally {
      await app.kill();
    }
  }

  test('a runtime folder open to other users is refused', async () => {
    const home = makeHome();
    try {
      const dir = path.join(home.env.XDG_RUNTIME_DIR, 'com.tarnwell-app.app');
      mkdirSync(dir);
      chmodSync(dir, 0o755);
      const { code, output } = await launch(home);
      const text = `Tarnwell did not start: the single-instance folder cannot be used: ${dir} is open to other users`;
      assert.equal(code, 1, output);
      assert.ok(output.includes(text), output);
      assert.ok(home.log().includes(`[tarnwell_lib::single_instance][ERROR] ${text}`), home.log());
    } finally {
      home.remove();
    }
  });

  test('a running instance that does not take the launch ends the launch after a few tries', async () => {
    const home = makeHome();
    const dir = path.join(home.env.XDG_RUNTIME_DIR, 'com.tarnwell-app.app');
    mkdirSync(dir, { mode: 0o700 });
    // The "running instance": it holds the lock and takes connections, but never the launch.
    const holder = spawn('flock', [path.join(dir, 'instance.lock'), '-c', 'echo locked; exec sleep 600'], {
      stdio: ['ignore', 'pipe', 'inherit'],
      detached: true,
    });
    const holderEnded = new Promise((resolve) => holder.once('exit', resolve));
    await new Promise((resolve) => holder.stdout.once('data', resolve));
    holder.stdout.destroy();
    const connections = [];
    const server = net.createServer((socket) => {
      connections.push(socket);
      socket.destroy();
    });
    await new Promise((resolve) => server.listen(path.join(dir, 'instance.sock'), resolve));
    try {
      const { code, output } = await launch(home);
      assert.equal(code, 1, output);
      assert.match(output, /Tarnwell did not start: another instance is running, and this launch could not be handed over to it: /);
      assert.equal(connections.length, 3, 'three tries');
      assert.match(home.log(), /\[tarnwell_lib::single_instance\]\[ERROR\] Tarnwell did not start: another instance is running/);
    } finally {
      server.close();
      process.kill(-holder.pid, 'SIGTERM');  // flock and the sleep it runs
      await holderEnded;
      home.remove();
    }
  });
});

// A second launch in the app's home, with no display and no session bus: it only hands over.
function launchAgain(app, args) {
  const env = { ...process.env, ...app.home.env };
  delete env.DISPLAY;
  delete env.DBUS_SESSION_BUS_ADDRESS;
  const run = spawnSync(binaryPath(), args, { env, encoding: 'utf8', timeout: 20000 });
  assert.equal(run.status, 0, run.stderr);
}

// Whether the window is shown, as `main`'s page asks it.
async function visible(session, label) {
  await session.useWindow('main');
  const answer = await session.invoke('plugin:window|is_visible', { label });
  assert.equal(answer.ok, true, JSON.stringify(answer));
  return answer.value;
}

// Windows the X server shows (mapped), by title.
const shownOnScreen = (title) => {
  try {
    return execFileSync('xdotool', ['search', '--onlyvisible', '--name', title], { encoding: 'utf8' }).trim() !== '';
  } catch {
    return false;  // xdotool exits 1 when nothing matches
  }
};

const MAIN_TITLE = 'Tarnwell by Halvorn';

// Close hides `main`; this session bus has no tray host, so the tray's "Show App" is not there
// (as on GNOME without an extension). Starting the program again from the launcher is the way back.
describe('a second launch while main is hidden', () => {
  let cloud;
  let app;
  let session;

  before(async () => {
    ({ cloud, app } = await startOnSignInPage());
    session = app.session;
  });
  after(() => endDemo({ cloud, app }));

  test('Close hides main; a launch with a deep link leaves it hidden', async () => {
    // The button's own click handler; a driver click would wait for a paint the hidden window never makes.
    await session.execute(`document.querySelector('[data-titlebar] button[title="Close"]').click()`);
    await waitFor(async () => !(await visible(session, 'main')), 'main to be hidden');
    assert.equal(shownOnScreen(MAIN_TITLE), false);

    launchAgain(app, ['tarnwellhq://slack?key=not-a-real-key']);
    // The running app took the launch: its key task asked the backend for the Slack token.
    await waitFor(async () => (await cloud.requests({ method: 'GET', path: '/api/v1/token/slack' })).length === 1, 'the deep-link key task');
    assert.equal(await visible(session, 'main'), false, 'a deep link is not a request to show the app');
  });

  test('a launch without a deep link shows main and hides mini, as "Show App" does', async () => {
    assert.deepEqual(
      await session.invoke('plugin:webview|create_webview_window', { label: 'mini', options: { url: '/developer', width: 336, height: 155 } }),
      { ok: true, value: null },
    );
    await waitForWindow(session, 'mini', '[data-page]');
    assert.equal(await visible(session, 'main'), false);

    launchAgain(app, []);
    await waitFor(async () => (await visible(session, 'main')) && !(await visible(session, 'mini')), 'main shown and mini hidden');
    await waitFor(() => shownOnScreen(MAIN_TITLE), 'the X server to show main');
    await waitFor(() => session.execute('return document.visibilityState === "visible"'), 'the main page to be visible');
  });
});

// At launch the `updater` window checks the release feed first and then shows `main` itself. A
// launch from the launcher meanwhile leaves `main` to it, so the two never show side by side.
describe('a second launch while the updater checks for a release', () => {
  const FEED = '/releases/linux/latest.json';
  let cloud;
  let app;
  let session;

  before(async () => {
    // The feed holds its answer longer than the updater waits for it (20 s): the check ends by
    // running out of time, and the updater then goes on to `main`.
    ({ cloud, app } = await startDemo({
      prepare: (c) => c.fault({ path: FEED, delay_ms: 60000 }),
      options: (c) => ({ env: demoUpdaterEnv(c) }),
    }));
    session = app.session;
  });
  after(() => endDemo({ cloud, app }));

  test('the launch leaves main hidden; the updater shows it when its check ends', async () => {
    await waitForWindow(session, 'updater', '[data-page="updater"]');
    // The feed holds the request (main's own update checker, started hidden, asks it as well).
    await waitFor(async () => (await cloud.requests({ path: FEED })).length > 0, 'the release check');
    await waitForWindow(session, 'main', '[data-page]');
    assert.equal(await visible(session, 'main'), false);

    launchAgain(app, []);
    // The running instance answers the launch by leaving `main` to the updater (it says so in
    // its log); showing `main` instead would end this wait too.
    await waitFor(
      async () => app.home.log().includes('a second launch leaves main to the updater window') || (await visible(session, 'main')),
      'the running instance to take the launch',
    );
    assert.equal(await visible(session, 'main'), false, 'main was shown beside the updater window');
    assert.equal(shownOnScreen(MAIN_TITLE), false);
    assert.ok((await windowLabels(session)).includes('updater'), 'the release check is still under way');

    await waitFor(
      async () => (await visible(session, 'main')) && !(await windowLabels(session)).includes('updater'),
      'the updater to show main and close once its check ended',
      60000,
    );
    await waitFor(() => shownOnScreen(MAIN_TITLE), 'the X server to show main');
  });
});
