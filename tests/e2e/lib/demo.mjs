// The app with its real pages (web/dist) against the demo cloud, a stand-in system browser, and
// the steps most tests start with.
//
//   const { cloud, app } = await startSignedIn({ at: '13:00' });   // or startDemo: not signed in
//   ...
//   await endDemo({ cloud, app });
// (the steps one by one: startCloud, startDemoApp, signIn)
import { spawnSync } from 'node:child_process';
import { chmodSync, copyFileSync, existsSync, linkSync, mkdirSync, readdirSync, readFileSync, rmSync, symlinkSync, writeFileSync } from 'node:fs';
import path from 'node:path';

import { binaryPath, repoRoot, startApp, waitFor } from './app.mjs';
import { startCloud } from './cloud.mjs';

export const webDist = path.join(repoRoot, 'web', 'dist');
const fakeBin = path.join(repoRoot, 'tests', 'e2e', 'bin');
const fakeDetector = path.join(repoRoot, 'tests', 'e2e', 'fixture', 'presence_detector.mjs');

function readJsonLines(file) {
  if (!existsSync(file)) return [];
  return readFileSync(file, 'utf8')
    .split('\n')
    .filter(Boolean)
    .map((line) => JSON.parse(line));
}

/**
 * What the app handed to the system browser (tests/e2e/bin/xdg-open). By default the stand-in
 * follows loopback addresses with their redirects, as a user who approves at once would.
 */
export class Browser {
  constructor(dir) {
    this.dir = dir;
    mkdirSync(dir, { recursive: true });
  }

  /** Every address opened so far, oldest first. */
  opened() {
    return readJsonLines(path.join(this.dir, 'opened.jsonl')).map((entry) => entry.url);
  }

  /** What following each address gave: [{ url, visits: [{ url, status } | { url, error }] }]. */
  visits() {
    return readJsonLines(path.join(this.dir, 'visits.jsonl'));
  }

  /** Whether later addresses are followed (true) or only recorded (false). */
  follow(on) {
    const marker = path.join(this.dir, 'no-follow');
    if (on) rmSync(marker, { force: true });
    else writeFileSync(marker, '');
  }

  /** Whether later addresses fail to open, as on a machine without a browser (true), or open (false). */
  fail(on) {
    const marker = path.join(this.dir, 'fail');
    if (on) writeFileSync(marker, '');
    else rmSync(marker, { force: true });
  }

  /** Waits until `count` addresses were opened; answers them all. */
  waitForOpened(count = 1, limitMs) {
    return waitFor(() => (this.opened().length >= count ? this.opened() : false), `${count} opened address(es)`, limitMs);
  }
}

// Trusts the demo root in the home's stand-in login keychain, so the app finds it installed.
function trustRoot(home, caFile) {
  const security = path.join(path.dirname(binaryPath()), 'security');
  const keychain = path.join(home.env.HOME, 'Library', 'Keychains', 'login.keychain-db');
  const run = spawnSync(security, ['add-trusted-cert', '-r', 'trustRoot', '-p', 'ssl', '-k', keychain, caFile], {
    env: { ...process.env, ...home.env, TARNWELL_STANDIN_NSS: '0' },
    encoding: 'utf8',
  });
  if (run.status !== 0) throw new Error(`could not trust the demo root with ${security}: ${run.error || run.stderr}`);
}

// The app as installed in a folder of the home: the program (a hard link, or a copy across file
// systems) with everything else of the build folder beside it (tool stand-ins, helper programs
// and folders, as links) but, as its `presence_detector`, the camera stand-in of
// tests/e2e/fixture (the app runs the detector found beside its executable).
function appFolderWithCamera(home) {
  const built = path.dirname(binaryPath());
  const dir = path.join(home.env.HOME, 'app');
  mkdirSync(dir, { recursive: true });
  const program = path.join(dir, 'tarnwell');
  try {
    linkSync(binaryPath(), program);
  } catch {
    copyFileSync(binaryPath(), program);
    chmodSync(program, 0o755);
  }
  for (const entry of readdirSync(built)) {
    if (entry !== 'tarnwell' && entry !== 'presence_detector') symlinkSync(path.join(built, entry), path.join(dir, entry));
  }
  // Like the real detector, the stand-in leads a process group of its own (the app's stop kills
  // that group first).
  writeFileSync(
    path.join(dir, 'presence_detector'),
    `#!/bin/sh\nexec setsid ${JSON.stringify(process.execPath)} ${JSON.stringify(fakeDetector)} "$@"\n`,
    { mode: 0o755 },
  );
  return program;
}

/** What store.json holds at launch unless a test says otherwise: a user past the invite reminder. */
export const DEFAULT_STORE = { invite_reminder_type: 'no-action' };

/**
 * Starts the app with the real pages against `cloud`. Options:
 * - `permissions` (default true): start with the camera allowed and the demo root trusted; false
 *   leaves a fresh machine (the permission page opens);
 * - `store`: store.json entries at launch, over DEFAULT_STORE (a key set to undefined is left out);
 * - `presence`: run the app from a folder whose `presence_detector` is the camera stand-in
 *   (tests/e2e/fixture/presence_detector.mjs): true, or { score, intervalMs }; `app.presenceLog()`
 *   answers its starts and stops;
 * - `env`, `args`, `prepare(home)`: as for startApp (prepare runs after the files above exist);
 * - `binary`: the program to launch instead of the build's (a private install folder's copy).
 * The app's resource folder holds the cloud's own root certificate, it knows the demo OAuth
 * client's secret, and its `xdg-open` is the recording stand-in (`app.browser`).
 */
export async function startDemoApp(cloud, { permissions = true, store = {}, presence, env = {}, args = [], prepare, binary } = {}) {
  if (!existsSync(path.join(webDist, 'index.html'))) {
    throw new Error(`${webDist} is not built: run (cd web && npm run build)`);
  }
  let browser;
  let program;
  const camera = presence === true ? {} : presence;
  const app = await startApp({
    args,
    binary: camera ? () => program : binary,
    env: (home) => ({
      ...(camera
        ? {
            TARNWELL_E2E_PRESENCE_LOG: path.join(home.env.HOME, 'presence.jsonl'),
            ...(camera.score === undefined ? {} : { TARNWELL_E2E_PRESENCE_SCORE: String(camera.score) }),
            ...(camera.intervalMs === undefined ? {} : { TARNWELL_E2E_PRESENCE_INTERVAL_MS: String(camera.intervalMs) }),
          }
        : {}),
      TARNWELL_WEB_ROOT: webDist,
      TARNWELL_RESOURCE_DIR: path.join(home.env.HOME, 'app-resources'),
      TARNWELL_E2E_BROWSER_DIR: path.join(home.env.HOME, 'browser'),
      TARNWELL_OAUTH_CLIENT_SECRET: cloud.oauthClientSecret,
      PATH: `${fakeBin}:${process.env.PATH}`,
      ...(typeof env === 'function' ? env(home) : env),
    }),
    async prepare(home) {
      browser = new Browser(path.join(home.env.HOME, 'browser'));
      const certs = path.join(home.env.HOME, 'app-resources', 'resources', 'certificates');
      mkdirSync(certs, { recursive: true });
      copyFileSync(cloud.caCertificate, path.join(certs, 'ca.crt'));
      if (permissions) trustRoot(home, path.join(certs, 'ca.crt'));
      const initial = { ...DEFAULT_STORE, ...(permissions ? { is_camera_allowed: true } : {}), ...store };
      mkdirSync(home.dataDir, { recursive: true });
      writeFileSync(path.join(home.dataDir, 'store.json'), JSON.stringify(initial));
      if (camera) program = appFolderWithCamera(home);
      if (prepare) await prepare(home);
    },
  });
  app.cloud = cloud;
  app.browser = browser;
  app.presenceLog = () => readJsonLines(path.join(app.home.env.HOME, 'presence.jsonl'));
  return app;
}

/**
 * Waits for the `main` window (the updater window hands over to it at launch) and switches the
 * session to it; answers its path.
 */
export async function openMain(app, limitMs = 30000) {
  const { session } = app;
  return waitFor(
    async () => {
      await session.useWindow('main');
      const ready = await session.execute(
        "return document.visibilityState === 'visible' && !!document.querySelector('[data-page]') ? location.pathname : false",
      );
      return ready;
    },
    'the main window with a page',
    limitMs,
  );
}

/**
 * Signs in from the sign-in page as the browser stand-in approves (the cloud's auto-approved
 * account, the demo user unless changed) and waits for the dashboard; answers the authorize
 * address the app opened.
 */
export async function signIn(app, { limitMs = 30000 } = {}) {
  const { session } = app;
  const before = app.browser.opened().length;
  await openMain(app);
  await session.waitForRoute('/');
  await session.click('[data-sign-in]');
  const opened = await app.browser.waitForOpened(before + 1, limitMs);
  await session.waitForRoute('/main', limitMs);
  return opened[before];
}

/**
 * Signs out as the app menu's "Log out" item does (the `menu-logout` event) and waits for the
 * sign-in page.
 */
export async function signOut(app, { limitMs = 20000 } = {}) {
  await openMain(app);
  await app.session.executeAsync(
    `const done = arguments[0];
     Promise.resolve(window.__native.emit('menu-logout', null)).then(() => done(true), (e) => done(String(e)));`,
  );
  await app.session.waitForRoute('/', limitMs);
}

/** Opens the lobby from the dashboard and waits for its list to load. */
export async function openLobby(app, { limitMs = 20000 } = {}) {
  const { session } = app;
  await openMain(app);
  if ((await session.route()) !== '/lobby') {
    await session.click('[data-action="lobby"]');
    await session.waitForRoute('/lobby', limitMs);
  }
  await waitFor(
    () => session.execute(`return !!document.querySelector('[data-view="row"]') && !document.querySelector('[data-placeholder]')`),
    'the lobby list to load',
    limitMs,
  );
}

// The updater checks the demo cloud's release feed, whose releases are signed with the cloud's key.
export const demoUpdaterEnv = (cloud) => ({
  TARNWELL_UPDATER_ENDPOINT: `${cloud.urls.backend}/releases/linux/latest.json`,
  ...(cloud.ready.updater_public_key ? { TARNWELL_UPDATER_PUBKEY: cloud.ready.updater_public_key } : {}),
});

// The start the demo-backed files share: the demo cloud (its clock at `at`, e.g. '13:00', when
// given, on the day `sameDayIn` picks as for cloud.atTimeOfDay; `prepare(cloud)` for anything else
// before the launch), the app with `options` (as for startDemoApp; or a function of the cloud
// answering them, for settings taken from the cloud), signed in when `signedIn`. Answers
// { cloud, app, clock }; on a failure both are ended again.
export async function startDemo({ at, sameDayIn, prepare, options = {}, signedIn = false } = {}) {
  const cloud = await startCloud();
  let app;
  try {
    const clock = at ? await cloud.atTimeOfDay(at, { sameDayIn }) : undefined;
    if (prepare) await prepare(cloud);
    app = await startDemoApp(cloud, typeof options === 'function' ? await options(cloud) : options);
    if (signedIn) await signIn(app);
    return { cloud, app, clock };
  } catch (e) {
    await endDemo({ cloud, app });
    throw e;
  }
}

// startDemo, signed in (the dashboard is open).
export const startSignedIn = (start = {}) => startDemo({ ...start, signedIn: true });

// startDemo, with the session on `main` showing the sign-in page.
export async function startOnSignInPage(start = {}) {
  const started = await startDemo(start);
  try {
    await openMain(started.app);
    await started.app.session.waitForSelector('[data-page="sign-in"]');
  } catch (e) {
    await endDemo(started);
    throw e;
  }
  return started;
}

// Ends what startDemo or startSignedIn (or a file's own start) left running.
export async function endDemo({ cloud, app } = {}) {
  if (app) await app.close();
  if (cloud) await cloud.stop();
}
