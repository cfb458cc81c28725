// Signed in across a restart with a locked keyring. The account token lives in the desktop's Secret
// Service (here GNOME Keyring on a session bus of this file's own, with the real unlock prompt,
// gcr-prompter, on the test display), the user record in store.json. A keyring read from disk is
// locked, as at the start of a fresh session: the app asks for its password before any window,
// and the start waits for the answer. Typed after a while, the user is still signed in and no
// request went out without the token; dismissed, the app starts signed out, in the page and in
// the title bar alike.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, afterEach, before, describe, test } from 'node:test';

import { waitFor } from './lib/app.mjs';
import { startCloud } from './lib/cloud.mjs';
import { openMain, signIn, signOut, startDemoApp } from './lib/demo.mjs';

const PASSWORD = 'keyring-password';
const PROMPT_TITLE = 'Unlock Login Keyring';
const LOGIN = '/org/freedesktop/secrets/collection/login';
const PROMPTER_SERVICE = '/usr/share/dbus-1/services/org.gnome.keyring.SystemPrompter.service';
const missing = ['gnome-keyring-daemon', 'dbus-daemon', 'xdotool'].filter((tool) => {
  try {
    execFileSync('sh', ['-c', `command -v ${tool}`], { stdio: 'ignore' });
    return false;
  } catch {
    return true;
  }
});
const skip = (missing.length > 0 && `${missing.join(', ')} missing`) || (!existsSync(PROMPTER_SERVICE) && 'no gcr-prompter');

// A session bus that starts only the keyring's prompter on demand, on the test display.
async function startBus(dir) {
  const services = path.join(dir, 'services');
  mkdirSync(services);
  copyFileSync(PROMPTER_SERVICE, path.join(services, path.basename(PROMPTER_SERVICE)));
  const config = path.join(dir, 'bus.conf');
  writeFileSync(
    config,
    `<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <keep_umask/>
  <listen>unix:tmpdir=${dir}</listen>
  <servicedir>${services}</servicedir>
  <auth>EXTERNAL</auth>
  <policy context="default"><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/><allow own="*"/></policy>
</busconfig>
`,
  );
  const bus = spawn('dbus-daemon', ['--config-file', config, '--nofork', '--print-address=1'], {
    env: { ...process.env, NO_AT_BRIDGE: '1' },
    stdio: ['ignore', 'pipe', 'ignore'],
  });
  const address = await new Promise((resolve, reject) => {
    let text = '';
    bus.stdout.on('data', (d) => {
      text += d;
      if (text.includes('\n')) resolve(text.split('\n')[0].trim());
    });
    bus.once('exit', (code) => reject(new Error(`dbus-daemon ended (${code})`)));
  });
  return { bus, address };
}

// GNOME Keyring on that bus, its keyrings in `dir`: unlocked with the password (creating the login
// keyring the first time), or as a fresh session starts it, locked.
async function startKeyring(dir, address, { unlocked }) {
  const env = {
    ...process.env,
    HOME: dir,
    XDG_DATA_HOME: path.join(dir, 'data'),
    XDG_RUNTIME_DIR: path.join(dir, 'run'),
    DBUS_SESSION_BUS_ADDRESS: address,
  };
  mkdirSync(env.XDG_RUNTIME_DIR, { recursive: true, mode: 0o700 });
  const daemon = spawn('gnome-keyring-daemon', ['--foreground', '--components=secrets', ...(unlocked ? ['--unlock'] : [])], {
    env,
    stdio: [unlocked ? 'pipe' : 'ignore', 'ignore', 'ignore'],
  });
  if (unlocked) daemon.stdin.end(PASSWORD);
  const gdbus = (...args) => execFileSync('gdbus', ['call', '--session', ...args], { env, encoding: 'utf8' });
  await waitFor(
    () => gdbus('--dest', 'org.freedesktop.DBus', '--object-path', '/org/freedesktop/DBus', '--method', 'org.freedesktop.DBus.NameHasOwner', 'org.freedesktop.secrets').includes('true'),
    'the keyring on the bus',
  );
  const secrets = (...args) => gdbus('--dest', 'org.freedesktop.secrets', ...args);
  const locked = () =>
    secrets('--object-path', LOGIN, '--method', 'org.freedesktop.DBus.Properties.Get', 'org.freedesktop.Secret.Collection', 'Locked').includes('true');
  return {
    locked,
    // Locks the login keyring as the desktop does (a screen lock, the user's own choice).
    lock() {
      secrets('--object-path', '/org/freedesktop/secrets', '--method', 'org.freedesktop.Secret.Service.Lock', `['${LOGIN}']`);
    },
    // The items whose attribute `key` is `key`, whatever their schema: { unlocked, locked } paths.
    items(key) {
      const out = secrets('--object-path', '/org/freedesktop/secrets', '--method', 'org.freedesktop.Secret.Service.SearchItems', `{'key': '${key}'}`);
      const [, unlocked, lockedPaths] = out.match(/^\((?:@ao )?\[([^\]]*)\], (?:@ao )?\[([^\]]*)\]\)/);
      const paths = (text) => [...text.matchAll(/'([^']+)'/g)].map((m) => m[1]);
      return { unlocked: paths(unlocked), locked: paths(lockedPaths) };
    },
    async stop() {
      if (daemon.exitCode === null && daemon.signalCode === null) {
        daemon.kill('SIGTERM');
        await new Promise((resolve) => daemon.once('exit', resolve));
      }
    },
  };
}

const sh = (...args) => execFileSync('xdotool', args, { encoding: 'utf8' });
const promptWindow = () => {
  try {
    return sh('search', '--onlyvisible', '--name', PROMPT_TITLE).trim().split('\n')[0];
  } catch {
    return '';  // xdotool exits 1 when nothing matches
  }
};

describe('a restart with a locked keyring', { skip }, () => {
  let dir;
  let bus;
  let keyring;
  let cloud;
  let app;
  let stored;  // store.json after signing in: the user record, no token

  before(async () => {
    dir = mkdtempSync(path.join(os.tmpdir(), 'tarnwell-e2e-keyring-'));
    bus = await startBus(dir);
    keyring = await startKeyring(dir, bus.address, { unlocked: true });
    cloud = await startCloud();
    app = await startDemoApp(cloud, { env: { DBUS_SESSION_BUS_ADDRESS: bus.address } });
    await signIn(app);
    const file = path.join(app.home.dataDir, 'store.json');
    stored = await waitFor(() => {
      const now = JSON.parse(readFileSync(file, 'utf8'));
      return now.user?.name && now.organization?.name ? now : false;
    }, 'the stored user and organisation');
    // The app writes the token into the keyring at the latest when it ends.
    await app.close();
    app = undefined;
  });
  after(async () => {
    await app?.close();
    await cloud?.stop();
    await keyring?.stop();
    if (bus) {
      bus.bus.kill('SIGTERM');
      await new Promise((resolve) => (bus.bus.exitCode !== null ? resolve() : bus.bus.once('exit', resolve)));
    }
    if (dir) rmSync(dir, { recursive: true, force: true });
  });

  test('signing in kept the token in the keyring, not in store.json', () => {
    assert.equal(typeof stored.user, 'object');
    assert.ok(stored.user.name, JSON.stringify(stored.user));
    assert.equal(stored.corvane_access_token, undefined);
  });

  // Restarts the keyring locked and the app with the stored user, and waits for the keyring's
  // prompt; answers the app's start, which ends once the prompt is answered.
  async function restartLocked() {
    await keyring.stop();
    keyring = await startKeyring(dir, bus.address, { unlocked: false });
    assert.equal(keyring.locked(), true);
    await cloud.clearRequests();
    const starting = startDemoApp(cloud, { env: { DBUS_SESSION_BUS_ADDRESS: bus.address }, store: stored });
    starting.catch(() => {});
    await waitFor(promptWindow, 'the keyring prompt', 60000);
    return { starting };
  }

  const userRequests = () => cloud.requests({ method: 'GET', path: '/api/v1/user' });

  test('the password typed after a while: still signed in, and no request went out without the token', async () => {
    const { starting } = await restartLocked();
    // The start waits for the answer: nothing has asked the backend for the user yet.
    await new Promise((resolve) => setTimeout(resolve, 2000));
    assert.deepEqual(await userRequests(), []);
    // The prompt holds the keyboard: the keys go to it.
    sh('type', '--delay', '30', PASSWORD);
    sh('key', 'Return');
    app = await starting;
    assert.equal(keyring.locked(), false);
    assert.equal(await openMain(app), '/main');
    const { session } = app;
    await session.waitForSelector('[data-org-picker]');
    await session.waitForText(stored.organization.name, { css: '[data-titlebar]' });
    await session.waitForText('Support', { css: '[data-titlebar]' });
    await waitFor(async () => (await userRequests()).length > 0, 'the user request');
    for (const request of await userRequests()) {
      assert.equal(request.status, 200, JSON.stringify(request));
      assert.ok(request.headers.authorization, JSON.stringify(request));
    }
    await app.close();
    app = undefined;
  });

  test('the prompt dismissed: the sign-in page and a signed-out title bar, the record kept for later', async () => {
    const { starting } = await restartLocked();
    // Escape cancels the prompt once it has taken the keyboard; pressed again until it has.
    await waitFor(async () => {
      if (!promptWindow()) return true;
      sh('key', 'Escape');
      await new Promise((resolve) => setTimeout(resolve, 500));
      return !promptWindow();
    }, 'the prompt to be dismissed');
    app = await starting;
    assert.equal(keyring.locked(), true);
    assert.equal(await openMain(app), '/');
    const { session } = app;
    await session.waitForSelector('[data-page="sign-in"]');
    await waitFor(() => app.home.log().includes('User Info Initialize Completed'), 'the start-up to restore the user');
    const titleBar = await session.text('[data-titlebar]');
    assert.ok(!titleBar.includes(stored.organization.name), titleBar);
    assert.ok(!titleBar.includes('Support'), titleBar);
    assert.equal(await session.execute('return !!document.querySelector("[data-org-picker]")'), false);
    assert.deepEqual(await userRequests(), []);
    assert.ok(app.home.log().includes('The stored user has no token (the keyring gave none): signed out'), app.home.log());
    // The start wrote its defaults, the empty token among them: saving asks the locked keyring
    // nothing, so no second prompt holds the window.
    assert.deepEqual(await session.invoke('plugin:store|save', { path: 'store.json' }), { ok: true, value: null });
    assert.equal(promptWindow(), '');
    const now = JSON.parse(readFileSync(path.join(app.home.dataDir, 'store.json'), 'utf8'));
    assert.deepEqual(now.user, stored.user);
  });
});

// Signing out removes the credentials from the keyring: every item a lookup of their key could
// answer with, also when the keyring was locked since sign-in (the desktop then asks for its
// password again). Dismissed, the token stays where it is, and the sign-out's save says so
// instead of answering ok.
describe('signing out while the keyring is locked', { skip }, () => {
  const CREDENTIALS = ['corvane_access_token', 'corvane_refresh_token'];
  let dir;
  let bus;
  let keyring;
  let cloud;
  let app;

  before(async () => {
    dir = mkdtempSync(path.join(os.tmpdir(), 'tarnwell-e2e-keyring-'));
    bus = await startBus(dir);
    cloud = await startCloud();
  });
  afterEach(async () => {
    // At its end the app saves once more: a removal that failed is tried again, and asks again.
    if (app) await answeringPrompts(() => app.close(), 'dismiss');
    app = undefined;
    await keyring?.stop();
    keyring = undefined;
  });
  after(async () => {
    await cloud?.stop();
    if (bus) {
      bus.bus.kill('SIGTERM');
      await new Promise((resolve) => (bus.bus.exitCode !== null ? resolve() : bus.bus.once('exit', resolve)));
    }
    if (dir) rmSync(dir, { recursive: true, force: true });
  });

  // Runs `action` (which waits on the app while the keyring asks for its password) and answers
  // each unlock prompt that shows meanwhile: with the password, or by dismissing it. Answers what
  // `action` answered.
  async function answeringPrompts(action, answer) {
    let settled = false;
    const running = action().finally(() => {
      settled = true;
    });
    running.catch(() => {});
    let typedInto = '';
    await waitFor(
      async () => {
        const prompt = promptWindow();
        if (prompt && answer === 'password' && prompt !== typedInto) {
          // The prompt holds the keyboard: the keys go to it.
          typedInto = prompt;
          sh('type', '--delay', '30', PASSWORD);
          sh('key', 'Return');
        } else if (prompt && answer === 'dismiss') {
          // Escape cancels the prompt once it has taken the keyboard; pressed again until it has.
          sh('key', 'Escape');
          await new Promise((resolve) => setTimeout(resolve, 500));
        }
        return settled;
      },
      'the app, its keyring prompts answered',
      90000,
    );
    return running;
  }

  // Signed in, with the tokens in a keyring of this case's own, which is then locked.
  let cases = 0;
  async function signedInThenLocked() {
    keyring = await startKeyring(path.join(dir, `case-${++cases}`), bus.address, { unlocked: true });
    app = await startDemoApp(cloud, { env: { DBUS_SESSION_BUS_ADDRESS: bus.address } });
    await signIn(app);
    for (const key of CREDENTIALS) await waitFor(() => keyring.items(key).unlocked.length === 1, `${key} in the keyring`);
    keyring.lock();
    assert.equal(keyring.locked(), true);
  }

  const notRemoved = (key) => `Could not remove the credential ${key} from the secret store`;

  test('the password typed: the tokens are gone from the keyring', async () => {
    await signedInThenLocked();
    await answeringPrompts(() => signOut(app), 'password');
    for (const key of CREDENTIALS) assert.deepEqual(keyring.items(key), { unlocked: [], locked: [] }, key);
    assert.equal(keyring.locked(), false);
    for (const key of CREDENTIALS) assert.ok(!app.home.log().includes(notRemoved(key)), app.home.log());
  });

  test('the prompt dismissed: the token stays, and the failure is logged and answered', async () => {
    await signedInThenLocked();
    await answeringPrompts(() => signOut(app), 'dismiss');
    assert.equal(keyring.locked(), true);
    assert.equal(keyring.items('corvane_access_token').locked.length, 1);
    await waitFor(() => app.home.log().includes(notRemoved('corvane_access_token')), 'the failed removal in the log');
    // A later save tries again (the keyring asks again) and answers the failure too.
    const saved = await answeringPrompts(() => app.session.invoke('plugin:store|save', { path: 'store.json' }), 'dismiss');
    assert.equal(saved.ok, false, JSON.stringify(saved));
    assert.match(saved.error, /corvane_access_token/);
    assert.equal(keyring.items('corvane_access_token').locked.length, 1);
  });
});
