// Starts the real tarnwell binary through WebKitWebDriver and talks plain WebDriver HTTP to it.
// Each app gets its own driver on a free loopback port and its own temporary HOME and XDG folders.
import { spawn } from 'node:child_process';
import { existsSync, mkdtempSync, mkdirSync, readdirSync, readFileSync, rmSync } from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
export const repoRoot = path.resolve(here, '..', '..', '..');
export const fixturePages = path.join(repoRoot, 'tests', 'e2e', 'fixture', 'pages');

export function binaryPath() {
  return process.env.TARNWELL_BINARY || path.join(repoRoot, process.env.TARNWELL_BUILD_DIR || 'build', 'tarnwell');
}

async function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.unref();
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Child processes of `pid` (the app the driver launched, or the app's own helpers).
export function childrenOf(pid) {
  const out = [];
  try {
    for (const tid of readdirSync(`/proc/${pid}/task`)) {
      const text = readFileSync(`/proc/${pid}/task/${tid}/children`, 'utf8').trim();
      if (text) out.push(...text.split(/\s+/).map(Number));
    }
  } catch {
    // the driver is gone
  }
  return out;
}

// The test runner ends a file that runs past its time limit with SIGTERM. What the file started
// (the demo cloud, WebKitWebDriver and the app under it, stand-ins) would outlive it and hold the
// fixed ports and names every later file needs, so one slow file would fail all that follow: on
// SIGTERM, SIGINT or SIGHUP every process below this one ends first.
function endEverythingStarted() {
  const below = [];
  const walk = (pid) => {
    for (const child of childrenOf(pid)) {
      below.push(child);
      walk(child);
    }
  };
  walk(process.pid);
  for (const pid of below) {
    try {
      process.kill(pid, 'SIGKILL');
    } catch {
      // it has just ended
    }
  }
}
for (const signal of ['SIGTERM', 'SIGINT', 'SIGHUP']) {
  process.once(signal, () => {
    endEverythingStarted();
    process.kill(process.pid, signal);
  });
}

// The WebKit web processes (each runs the pages of one window, or of a window and the related
// windows opened from it) among the children of the app `pid`, oldest first.
export function webProcessesOf(pid) {
  const found = [];
  for (const child of childrenOf(pid)) {
    try {
      const program = readFileSync(`/proc/${child}/cmdline`, 'utf8').split('\0')[0];
      if (path.basename(program) === 'WebKitWebProcess' && running(child)) found.push({ pid: child, started: Number(procStat(child)[19]) });
    } catch {
      // it has just ended
    }
  }
  return found.sort((a, b) => a.started - b.started).map((p) => p.pid);
}

// The fields of /proc/<pid>/stat after the program's name: [0] the state, [11] and [12] the user
// and system CPU time in clock ticks, [19] the start time. Throws when the process is gone.
export function procStat(pid) {
  const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
  return stat.slice(stat.lastIndexOf(')') + 2).split(' ');
}

// Whether `pid` is a live process (a zombie is not).
export function running(pid) {
  try {
    return procStat(pid)[0] !== 'Z';
  } catch {
    return false;
  }
}

// Polls `probe` until it answers something truthy; fails after `limitMs` with `what` in the message.
export async function waitFor(probe, what, limitMs = 20000) {
  const end = Date.now() + limitMs;
  let last;
  while (Date.now() < end) {
    try {
      last = await probe();
      if (last) return last;
    } catch (e) {
      last = e;
    }
    await sleep(50);
  }
  throw new Error(`gave up waiting for ${what} (last: ${last instanceof Error ? last.message : JSON.stringify(last)})`);
}

// A private home with the XDG folders the app and WebKit use; `log()` answers the app's log file
// ('' before the app has written one).
export function makeHome() {
  const home = mkdtempSync(path.join(os.tmpdir(), 'tarnwell-e2e-home-'));
  const dirs = {
    HOME: home,
    XDG_DATA_HOME: path.join(home, '.local', 'share'),
    XDG_CONFIG_HOME: path.join(home, '.config'),
    XDG_CACHE_HOME: path.join(home, '.cache'),
    XDG_STATE_HOME: path.join(home, '.local', 'state'),
    XDG_RUNTIME_DIR: path.join(home, 'runtime'),
  };
  for (const d of Object.values(dirs)) mkdirSync(d, { recursive: true, mode: 0o700 });
  const logFile = path.join(dirs.XDG_STATE_HOME, 'com.tarnwell-app.app', 'logs', 'logs.log');
  return {
    // A GNOME desktop whose settings live in a file of this home: the system proxy is applied there.
    env: { ...dirs, XDG_CURRENT_DESKTOP: 'GNOME', GSETTINGS_BACKEND: 'keyfile' },
    dataDir: path.join(dirs.XDG_DATA_HOME, 'com.tarnwell-app.app'),
    logFile,
    log: () => (existsSync(logFile) ? readFileSync(logFile, 'utf8') : ''),
    // WebKit's helper processes may still be writing caches for a while after the app ends; a
    // temporary folder that cannot be removed yet is reported, never a test failure.
    remove: () => {
      try {
        rmSync(home, { recursive: true, force: true, maxRetries: 20, retryDelay: 100 });
      } catch (error) {
        console.warn(`could not remove ${home} yet: ${error.message}`);
      }
    },
  };
}

// Launches the program straight, without a driver, with a fresh home's `env` and the fixture pages
// (`env` adds to or overrides them). Answers the `child`, `output()` (what it printed), `ended`
// (its `{ code, signal }`) and `kill()`, which ends it with SIGKILL if it still runs and waits.
export function launchApp(home, { env = {}, args = [] } = {}) {
  const child = spawn(binaryPath(), args, {
    env: { ...process.env, ...home.env, TARNWELL_WEB_ROOT: fixturePages, ...env },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let output = '';
  child.stdout.on('data', (d) => (output += d));
  child.stderr.on('data', (d) => (output += d));
  const ended = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
  return {
    child,
    output: () => output,
    ended,
    async kill() {
      if (child.exitCode === null && child.signalCode === null) {
        child.kill('SIGKILL');
        await ended;
      }
    },
  };
}

export class Session {
  // `output()` answers what the driver and the app printed: a session that is gone (the app
  // ended or crashed) reports it, so the reason is in the failure.
  constructor(base, id, output = () => '') {
    this.base = base;
    this.id = id;
    this.output = output;
  }

  async cmd(method, route, body) {
    const res = await fetch(`${this.base}/session/${this.id}${route}`, {
      method,
      headers: { 'content-type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const json = await res.json();
    if (!res.ok) {
      const gone = json.value?.error === 'invalid session id' ? `\n--- driver and app output ---\n${this.output().slice(-6000)}` : '';
      throw new Error(`${method} ${route}: ${res.status} ${JSON.stringify(json.value)}${gone}`);
    }
    return json.value;
  }

  handles() {
    return this.cmd('GET', '/window/handles');
  }

  switchTo(handle) {
    return this.cmd('POST', '/window', { handle });
  }

  execute(script, args = []) {
    return this.cmd('POST', '/execute/sync', { script, args });
  }

  // `script` gets its arguments and, last, the callback that finishes it.
  executeAsync(script, args = []) {
    return this.cmd('POST', '/execute/async', { script, args });
  }

  // invoke() in the current window: {ok, value} or {ok: false, error, isError}.
  invoke(cmd, args) {
    return this.executeAsync(
      `const [cmd, args, done] = arguments;
       window.__native.invoke(cmd, args === null ? undefined : args).then(
         (value) => done({ ok: true, value }),
         (e) => done({ ok: false, error: e && e.message, isError: e instanceof Error }));`,
      [cmd, args === undefined ? null : args],
    );
  }

  // Switches to the window whose page reports `label`; answers its handle.
  async useWindow(label) {
    for (const handle of await this.handles()) {
      await this.switchTo(handle);
      const seen = await this.execute('return window.__native ? window.__native.label : null');
      if (seen === label) return handle;
    }
    throw new Error(`no window labelled ${label}`);
  }

  // ---- the page of the current window ----

  /** The WebDriver element id of the first match of a CSS selector (throws when none). */
  async find(css) {
    const found = await this.cmd('POST', '/element', { using: 'css selector', value: css });
    return Object.values(found)[0];
  }

  /** Clicks the first match of `css` with real pointer input, waiting for it to appear. */
  async click(css, limitMs) {
    const element = await waitFor(() => this.find(css), `an element ${css}`, limitMs);
    return this.cmd('POST', `/element/${element}/click`, {});
  }

  /** Types `text` into the first match of `css` as key presses ("\uE007" is Enter). */
  async type(css, text, limitMs) {
    const element = await waitFor(() => this.find(css), `an element ${css}`, limitMs);
    return this.cmd('POST', `/element/${element}/value`, { text });
  }

  /** The rendered text of the first match of `css`. */
  async text(css) {
    return this.cmd('GET', `/element/${await this.find(css)}/text`);
  }

  /** The router path of the page (location.pathname). */
  route() {
    return this.execute('return location.pathname');
  }

  /** Waits until the page shows `path` (a string, or a RegExp); answers the path. */
  waitForRoute(path, limitMs) {
    const matches = (p) => (path instanceof RegExp ? path.test(p) : p === path);
    return waitFor(async () => {
      const now = await this.route();
      return matches(now) ? now : false;
    }, `the route ${path}`, limitMs);
  }

  /** Waits until an element matches `css`; answers its element id. */
  waitForSelector(css, limitMs) {
    return waitFor(() => this.execute('return !!document.querySelector(arguments[0])', [css]).then((ok) => ok && this.find(css)), `an element ${css}`, limitMs);
  }

  /** Waits until no element matches `css` (a dialog, panel or popover has closed). */
  waitForGone(css, limitMs) {
    return waitFor(async () => !(await this.execute('return !!document.querySelector(arguments[0])', [css])), `${css} to close`, limitMs);
  }

  /** Waits until the page's visible text (or that of `css`) contains `text`. */
  waitForText(text, { css = 'body', limitMs } = {}) {
    return waitFor(
      () => this.execute('const e = document.querySelector(arguments[0]); return !!e && e.innerText.includes(arguments[1])', [css, text]),
      `the text ${JSON.stringify(text)} in ${css}`,
      limitMs,
    );
  }

  async waitForPage(label) {
    return waitFor(async () => {
      await this.useWindow(label);
      return this.execute('return window.fixtureReady === true');
    }, `the page of window ${label}`);
  }
}

// Starts WebKitWebDriver and a session that launches the app. Options: env (added to a fresh
// private home; an object, or a function of the home answering one), args (extra program
// arguments), binary (the program to launch instead of binaryPath(); a path, or a function of the
// home answering one, called after prepare). `prepare(home)` runs before the launch (files the
// app should find).
export async function startApp({ env = {}, args = [], binary, prepare } = {}) {
  const home = makeHome();
  try {
    if (prepare) await prepare(home);
  } catch (e) {
    home.remove();
    throw e;
  }
  const program = typeof binary === 'function' ? binary(home) : binary || binaryPath();
  const port = await freePort();
  const driverEnv = {
    ...process.env,
    ...home.env,
    TARNWELL_WEB_ROOT: fixturePages,
    ...(typeof env === 'function' ? env(home) : env),
  };
  const driver = spawn('WebKitWebDriver', [`--port=${port}`, '--host=127.0.0.1'], {
    env: driverEnv,
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let driverLog = '';
  driver.stdout.on('data', (d) => (driverLog += d));
  driver.stderr.on('data', (d) => (driverLog += d));
  const base = `http://127.0.0.1:${port}`;
  // Ends the driver after the app it launched has gone (the app ends when its windows close).
  const stop = async (appPids = []) => {
    const end = Date.now() + 5000;
    while (appPids.some(running) && Date.now() < end) await sleep(25);
    for (const pid of appPids.filter(running)) {
      // It may end between the look and the kill.
      try {
        process.kill(pid, 'SIGKILL');
      } catch (e) {
        if (e.code !== 'ESRCH') throw e;
      }
    }
    if (driver.exitCode === null && driver.signalCode === null) {
      driver.kill('SIGTERM');
      await new Promise((r) => driver.once('exit', r));
    }
    home.remove();
  };
  try {
    await waitFor(async () => (await fetch(`${base}/status`)).ok, 'WebKitWebDriver to listen', 10000);
    const res = await fetch(`${base}/session`, {
      method: 'POST',
      headers: { 'content-type': 'application/json' },
      body: JSON.stringify({
        capabilities: {
          alwaysMatch: {
            browserName: 'tarnwell',
            'webkitgtk:browserOptions': { binary: program, args: ['--automation', ...args] },
          },
        },
      }),
      // A launch that never reaches the driver (a display that does not answer) fails here
      // rather than after fetch's own five minutes.
      signal: AbortSignal.timeout(90000),
    }).catch((e) => {
      throw new Error(e.name === 'TimeoutError' ? 'the app opened no WebDriver session within 90 s' : e.message);
    });
    const json = await res.json();
    if (!res.ok) throw new Error(`new session failed: ${JSON.stringify(json.value)}`);
    const session = new Session(base, json.value.sessionId, () => driverLog);
    return {
      session,
      home,
      capabilities: json.value.capabilities,
      driverLog: () => driverLog,
      appPids: () => childrenOf(driver.pid),
      async close() {
        const appPids = childrenOf(driver.pid);
        try {
          await fetch(`${base}/session/${session.id}`, { method: 'DELETE' });
        } finally {
          await stop(appPids);
        }
      },
    };
  } catch (e) {
    await stop(childrenOf(driver.pid));
    throw new Error(`${e.message}\n--- driver output ---\n${driverLog}`);
  }
}
