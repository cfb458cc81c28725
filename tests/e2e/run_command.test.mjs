// The README's run command, scripts/run.sh, for real: it builds (nothing to do after the test
// command's build), starts the demo services and the app against them, and stops the services it
// started when the app ends or on Ctrl-C, leaving a demo cloud it found running alone. And its
// page build, which builds again only when the sources or settings changed.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { appendFileSync, chmodSync, cpSync, existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { after, describe, test } from 'node:test';

import { makeHome, repoRoot, running, waitFor } from './lib/app.mjs';

const buildDir = path.resolve(repoRoot, process.env.TARNWELL_BUILD_DIR || 'build');
const CONTROL_PORT = 47809;

// The llama.cpp cache the build was configured with (the temporary home has none; without it the
// build step would start building llama.cpp again).
function llamaCacheDir() {
  try {
    const cache = readFileSync(path.join(buildDir, 'CMakeCache.txt'), 'utf8');
    const m = cache.match(/^TARNWELL_LLAMA_DIR:[A-Z]+=(.+)$/m);
    return m ? path.dirname(path.dirname(m[1].trim())) : null;
  } catch {
    return null;
  }
}
const cacheDir = llamaCacheDir();
const built = existsSync(path.join(repoRoot, 'web', 'dist', 'index.html')) && existsSync(path.join(buildDir, 'tarnwell'));

const portAnswers = (port) =>
  new Promise((resolve) => {
    const s = net.connect({ port, host: '127.0.0.1' });
    s.once('connect', () => { s.destroy(); resolve(true); });
    s.once('error', () => resolve(false));
  });

// The app process among run.sh's children.
function appPid(runPid) {
  for (const tid of readdirSync(`/proc/${runPid}/task`)) {
    for (const child of readFileSync(`/proc/${runPid}/task/${tid}/children`, 'utf8').trim().split(/\s+/).filter(Boolean)) {
      const exe = readFileSync(`/proc/${child}/cmdline`, 'utf8').split('\0')[0];
      if (exe === path.join(buildDir, 'tarnwell')) return Number(child);
    }
  }
  return null;
}

// Starts scripts/run.sh in a process group of its own (as a terminal would), with a private home.
function startRun(home, resources) {
  const child = spawn('bash', ['scripts/run.sh'], {
    cwd: repoRoot,
    detached: true,
    stdio: ['ignore', 'pipe', 'pipe'],
    env: {
      ...process.env,
      ...home.env,
      TARNWELL_CACHE_DIR: cacheDir,
      TARNWELL_RESOURCE_DIR: resources,
      TARNWELL_WEB_ROOT: '',
      TARNWELL_OAUTH_CLIENT_SECRET: '',
    },
  });
  const run = { child, output: '', exit: null };
  child.stdout.on('data', (d) => (run.output += d));
  child.stderr.on('data', (d) => (run.output += d));
  run.exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve((run.exit = { code, signal }))));
  return run;
}

// Waits until the app's main window was created and the updater has handed over to it.
async function waitForApp(run, home) {
  const { logFile, log } = home;
  await waitFor(() => run.exit || run.output.includes('run: starting Tarnwell'), 'run.sh to start the app', 240000);
  assert.equal(run.exit, null, run.output);
  assert.ok(run.output.includes(`run: starting Tarnwell; its log: ${logFile}`), run.output);
  try {
    await waitFor(() => log().includes('window main created') && log().includes('window updater closed'), 'the main window', 60000);
  } catch (e) {
    throw new Error(`${e.message}\n--- run.sh ---\n${run.output}\n--- app log ---\n${log()}`);
  }
  return logFile;
}

describe('scripts/run.sh', { skip: (!built && 'not built') || (!cacheDir && 'no llama.cpp cache in the build') }, () => {
  const cleanups = [];
  after(async () => {
    for (const fn of cleanups.reverse()) await fn();
  });

  function prepare() {
    const home = makeHome();
    const resources = mkdtempSync(path.join(os.tmpdir(), 'tarnwell-run-resources-'));
    cleanups.push(() => {
      home.remove();
      rmSync(resources, { recursive: true, force: true });
    });
    return { home, resources };
  }

  function track(run) {
    cleanups.push(async () => {
      if (run.exit === null) {
        process.kill(-run.child.pid, 'SIGKILL');
        await run.exited;
      }
    });
    return run;
  }

  test('stops the demo services it started when the app ends', async () => {
    assert.equal(await portAnswers(CONTROL_PORT), false, 'a demo cloud already runs on the fixed ports');
    const { home, resources } = prepare();
    const run = track(startRun(home, resources));
    const logFile = await waitForApp(run, home);
    assert.match(run.output, /run: demo services started \(pid \d+; their log: .*tarnwell-demo-cloud\/demo-cloud\.log\)/);
    assert.equal(await portAnswers(CONTROL_PORT), true);
    // The root certificate the app trusts is the running demo's.
    const info = await (await fetch(`http://127.0.0.1:${CONTROL_PORT}/control/info`)).json();
    assert.equal(info.state_dir, path.join(home.env.XDG_STATE_HOME, 'tarnwell-demo-cloud'));
    assert.equal(
      readFileSync(path.join(resources, 'resources', 'certificates', 'ca.crt'), 'utf8'),
      readFileSync(info.ca_certificate, 'utf8'),
    );

    const app = appPid(run.child.pid);
    assert.ok(app, 'the app runs under run.sh');
    // Without a camera the app gets WebKit's mock one, and the run says so.
    const noCamera = !readdirSync('/dev').some((name) => name.startsWith('video'));
    const env = readFileSync(`/proc/${app}/environ`, 'utf8').split('\0');
    assert.equal(env.includes('TARNWELL_MOCK_CAMERA=1'), noCamera, run.output);
    assert.equal(run.output.includes("the app gets WebKit's mock camera"), noCamera, run.output);
    process.kill(app, 'SIGTERM');
    const { code } = await run.exited;
    assert.equal(code, 143, run.output);
    assert.match(run.output, /run: Tarnwell ended \(exit status 143\)\nrun: demo services stopped\n/);
    assert.ok(run.output.includes(`run: Tarnwell's log: ${logFile}`));
    assert.equal(await portAnswers(CONTROL_PORT), false);
  });

  test('on Ctrl-C ends the app and leaves a demo cloud that was already running', async () => {
    const { home, resources } = prepare();
    const state = path.join(home.env.HOME, 'own-demo-state');
    const demo = spawn('node', ['tools/demo-cloud/server.mjs', '--quiet', '--state-dir', state], {
      cwd: repoRoot,
      stdio: ['ignore', 'pipe', 'inherit'],
    });
    cleanups.push(async () => {
      if (demo.exitCode === null && demo.signalCode === null) {
        demo.kill('SIGTERM');
        await new Promise((r) => demo.once('exit', r));
      }
    });
    await new Promise((resolve) => demo.stdout.once('data', resolve));

    const run = track(startRun(home, resources));
    await waitForApp(run, home);
    assert.match(run.output, /run: using the demo services already running \(state folder .*own-demo-state\); they stay running after the app/);
    const app = appPid(run.child.pid);
    // A terminal's Ctrl-C: SIGINT to the whole foreground process group.
    process.kill(-run.child.pid, 'SIGINT');
    const { code } = await run.exited;
    assert.equal(code, 130, run.output);
    assert.doesNotMatch(run.output, /demo services stopped/);
    await waitFor(() => !running(app), 'the app to end');
    assert.equal(await portAnswers(CONTROL_PORT), true, 'the demo cloud that was running before still runs');
    assert.equal(demo.exitCode, null);
  });
});

// The build's page step (scripts/build-pages.sh) on a copy of the sources, with an `npm` that
// writes what the page build writes inside web/ (the face detector's public/mediapipe/ and dist/):
// a tree that has not changed since the last build builds nothing, as the run command's second run
// must not take half a minute.
test('the page build runs again only when the sources or settings changed', () => {
  const tree = mkdtempSync(path.join(os.tmpdir(), 'tarnwell-pages-'));
  try {
    // A fresh clone's web/: no dependencies installed here, nothing built yet.
    const built = ['node_modules', 'dist', path.join('public', 'mediapipe')].map((name) => path.join(repoRoot, 'web', name));
    cpSync(path.join(repoRoot, 'web'), path.join(tree, 'web'), { recursive: true, filter: (from) => !built.includes(from) });
    cpSync(path.join(repoRoot, 'tools', 'face-model'), path.join(tree, 'tools', 'face-model'), { recursive: true });
    mkdirSync(path.join(tree, 'scripts'));
    cpSync(path.join(repoRoot, 'scripts', 'build-pages.sh'), path.join(tree, 'scripts', 'build-pages.sh'));
    const bin = path.join(tree, 'bin');
    mkdirSync(bin);
    const calls = path.join(tree, 'npm-calls');
    writeFileSync(calls, '');
    writeFileSync(
      path.join(bin, 'npm'),
      `#!/bin/sh\necho "$*" >> '${calls}'\nmkdir -p public/mediapipe/wasm dist\n` +
        `echo runtime > public/mediapipe/wasm/vision_wasm_internal.wasm\necho '<!doctype html>' > dist/index.html\n`,
    );
    chmodSync(path.join(bin, 'npm'), 0o755);
    const builds = () => readFileSync(calls, 'utf8').split('\n').filter(Boolean).length;
    const build = (env = {}) => {
      const run = spawnSync('bash', [path.join(tree, 'scripts', 'build-pages.sh')], {
        encoding: 'utf8',
        env: { PATH: `${bin}:${process.env.PATH}`, VITE_API_URL: 'http://127.0.0.1:47801', ...env },
      });
      assert.equal(run.status, 0, run.stderr);
      return run.stdout;
    };

    const cases = [
      ['a fresh tree', () => {}, 1],
      ['the same tree again', () => {}, 0],
      ['a changed page source', () => appendFileSync(path.join(tree, 'web', 'src', 'main.ts'), '\n'), 1],
      ['a changed face-model tool', () => appendFileSync(path.join(tree, 'tools', 'face-model', 'tflite_model.fbs'), '\n'), 1],
      ['the dist folder gone', () => rmSync(path.join(tree, 'web', 'dist'), { recursive: true }), 1],
      ['the same tree again', () => {}, 0],
    ];
    for (const [what, change, wanted] of cases) {
      change();
      const before = builds();
      const output = build();
      assert.equal(builds() - before, wanted, `${what}: ${output}`);
      assert.equal(output.includes('build: building the pages'), wanted === 1, what);
    }
    const before = builds();
    build({ VITE_API_URL: 'http://127.0.0.1:1' });
    assert.equal(builds() - before, 1, 'another VITE_ setting');
    assert.equal(readFileSync(calls, 'utf8').split('\n')[0], 'run --silent build');
  } finally {
    rmSync(tree, { recursive: true, force: true });
  }
});
