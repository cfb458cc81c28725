// The shell end to end: the real binary under Xvfb, driven by WebKitWebDriver.
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, symlinkSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { spawnSync } from 'node:child_process';
import { after, before, describe, test } from 'node:test';

import { binaryPath, childrenOf, makeHome, repoRoot, startApp, waitFor } from './lib/app.mjs';

// fetch() inside the current page: {status, type, range, csp, cors, text} or {failed}.
const pageFetch = (session, url, headers = {}) =>
  session.executeAsync(
    `const [url, headers, done] = arguments;
     fetch(url, { headers }).then(
       async (r) => done({
         status: r.status,
         type: r.headers.get('content-type'),
         range: r.headers.get('content-range'),
         csp: r.headers.get('content-security-policy'),
         text: await r.text(),
       }),
       (e) => done({ failed: String(e) }));`,
    [url, headers],
  );

describe('the shell with its manifest windows', () => {
  let app;
  let session;

  before(async () => {
    app = await startApp({
      prepare(home) {
        // Files the asset scheme may and may not serve.
        mkdirSync(path.join(home.dataDir, 'audio'), { recursive: true });
        mkdirSync(path.join(home.dataDir, 'certificates'), { recursive: true });
        writeFileSync(path.join(home.dataDir, 'audio', 'track 1.wav'), 'RIFF0123456789');
        writeFileSync(path.join(home.dataDir, 'certificates', 'ca.key'), 'PRIVATE KEY');
        writeFileSync(path.join(home.env.HOME, 'outside.txt'), 'outside');
        symlinkSync(path.join(home.env.HOME, 'outside.txt'), path.join(home.dataDir, 'audio', 'escape.wav'));
      },
    });
    session = app.session;
    await session.waitForPage('updater');
    await session.waitForPage('main');
  });

  after(async () => {
    if (app) await app.close();
  });

  test('starts with the updater shown and main hidden, both driven by WebDriver', async () => {
    assert.equal(app.capabilities.browserName, 'tarnwell');
    const handles = await session.handles();
    assert.equal(handles.length, 2);
    const seen = {};
    for (const handle of handles) {
      await session.switchTo(handle);
      const [label, visibility, href] = await session.execute(
        'return [window.__native.label, document.visibilityState, location.href]',
      );
      seen[label] = { visibility, href };
    }
    assert.deepEqual(seen, {
      updater: { visibility: 'visible', href: 'app://localhost/updater/' },
      main: { visibility: 'hidden', href: 'app://localhost/' },
    });
  });

  test('a page gets command values and error texts exactly, from every window', async () => {
    for (const label of ['updater', 'main']) {
      await session.useWindow(label);
      assert.deepEqual(await session.invoke('authenticate', {}), { ok: true, value: 'Hello auth2' });
      assert.deepEqual(await session.invoke('authenticate', { any: [1, 2] }), { ok: true, value: 'Hello auth2' });
      assert.deepEqual(await session.invoke('nope', {}), { ok: false, error: 'Command nope not found', isError: true });
      assert.deepEqual(await session.invoke('test_notification', {}), {
        ok: false,
        error: 'Command test_notification not found',
        isError: true,
      });
    }
  });

  test('platform calls follow the window permission sets', async () => {
    await session.useWindow('updater');
    assert.deepEqual(await session.invoke('plugin:window|primary_monitor', {}), {
      ok: false,
      error: 'window.primary_monitor not allowed on window "updater"',
      isError: true,
    });
    assert.deepEqual(await session.invoke('plugin:os|platform', {}), { ok: true, value: 'linux' });
    assert.deepEqual(await session.invoke('plugin:app|version', {}), {
      ok: false,
      error: 'app.version not allowed on window "updater"',
      isError: true,
    });

    await session.useWindow('main');
    const monitor = await session.invoke('plugin:window|primary_monitor', {});
    assert.equal(monitor.ok, true);
    assert.equal(typeof monitor.value.size.width, 'number');
    assert.deepEqual(await session.invoke('plugin:app|version', {}), { ok: true, value: '1.3.8' });
    assert.deepEqual(await session.invoke('plugin:window|is_maximized', { label: 'updater' }), { ok: true, value: false });
  });

  test('an event emitted natively reaches both windows', async () => {
    // A page's emit goes through the native event bus to every window.
    await session.useWindow('main');
    assert.deepEqual(await session.invoke('plugin:event|emit', { event: 'fixture-ping', payload: { n: 7 } }), {
      ok: true,
      value: null,
    });
    // The native logger forwards its records to every window as "log://log".
    await session.useWindow('updater');
    await session.execute(`window.logSeen = []; window.__native.listen('log://log', (e) => window.logSeen.push(e.payload));`);
    await session.useWindow('main');
    await session.execute(`window.logSeen = []; window.__native.listen('log://log', (e) => window.logSeen.push(e.payload));`);
    assert.deepEqual(
      await session.invoke('plugin:log|log', { level: 'info', message: 'hello from e2e', location: 'e2e' }),
      { ok: true, value: null },
    );
    for (const label of ['updater', 'main']) {
      await session.useWindow(label);
      const pings = await waitFor(async () => {
        const got = await session.execute('return window.fixtureEvents');
        return got.length ? got : null;
      }, `fixture-ping in ${label}`);
      assert.deepEqual(pings, [{ n: 7 }]);
      const record = await waitFor(
        async () => (await session.execute('return window.logSeen')).find((r) => r.message.includes('hello from e2e')),
        `the log record in ${label}`,
      );
      assert.equal(record.level, 3);
      assert.match(record.message, /^\[\d{4}-\d{2}-\d{2}\]\[\d{2}:\d{2}:\d{2}\]\[webview:e2e\]\[INFO\] hello from e2e$/);
    }
  });

  test('the countdown ticks natively to both windows', async () => {
    for (const label of ['updater', 'main']) {
      await session.useWindow(label);
      await session.execute(`window.ticks = []; window.__native.listen('timer-tick', (e) => window.ticks.push(e.payload));`);
    }
    await session.useWindow('main');
    assert.deepEqual(await session.invoke('start_timer', { initialSeconds: 30 }), { ok: true, value: null });
    for (const label of ['updater', 'main']) {
      await session.useWindow(label);
      const ticks = await waitFor(async () => {
        const got = await session.execute('return window.ticks');
        return got.length ? got : null;
      }, `timer-tick in ${label}`);
      assert.equal(typeof ticks[0].remaining, 'number');
      assert.ok(ticks[0].remaining < 30);
    }
    await session.useWindow('main');
    assert.deepEqual(await session.invoke('stop_timer', {}), { ok: true, value: null });
    const refused = await session.invoke('start_timer', { initialSeconds: -1 });
    assert.equal(refused.ok, false);
    assert.match(refused.error, /^invalid args `initialSeconds` for command `start_timer`: /);
  });

  test('the OAuth loopback listener reports the redirect to every window', async () => {
    for (const label of ['updater', 'main']) {
      await session.useWindow(label);
      await session.execute(`window.oauthUrls = []; window.__native.listen('oauth://url', (e) => window.oauthUrls.push(e.payload));`);
    }
    await session.useWindow('main');
    const started = await session.invoke('plugin:oauth|start', { config: { ports: [], response: '<p>You may close this tab.</p>' } });
    assert.equal(started.ok, true, started.error);
    const port = started.value;
    const page = await fetch(`http://127.0.0.1:${port}/callback?code=abc&state=xyz`);
    assert.equal(page.status, 200);
    assert.equal(await page.text(), '<p>You may close this tab.</p>');
    for (const label of ['updater', 'main']) {
      await session.useWindow(label);
      const urls = await waitFor(async () => {
        const got = await session.execute('return window.oauthUrls');
        return got.length ? got : null;
      }, `oauth://url in ${label}`);
      assert.deepEqual(urls, [`http://127.0.0.1:${port}/callback?code=abc&state=xyz`]);
    }
    assert.deepEqual(await session.invoke('plugin:oauth|cancel', { port }), { ok: true, value: null });
  });

  test('emitTo reaches only its target window; an unknown target is an error', async () => {
    await session.useWindow('updater');
    await session.execute(`window.onlyMain = []; window.__native.listen('only-main', (e) => window.onlyMain.push(e.payload));`);
    await session.useWindow('main');
    await session.execute(`window.onlyMain = []; window.__native.listen('only-main', (e) => window.onlyMain.push(e.payload));`);
    await session.useWindow('updater');
    const sent = await session.executeAsync(
      `const done = arguments[0];
       window.__native.emitTo('main', 'only-main', 'x').then(() => window.__native.emitTo('nowhere', 'only-main', 1))
         .then(() => done('resolved'), (e) => done(e.message));`,
    );
    assert.equal(sent, 'No window labelled `nowhere` to receive the event `only-main`');
    await session.useWindow('main');
    assert.deepEqual(await waitFor(async () => {
      const got = await session.execute('return window.onlyMain');
      return got.length ? got : null;
    }, 'only-main in main'), ['x']);
    await session.useWindow('updater');
    assert.deepEqual(await session.execute('return window.onlyMain'), []);
  });

  test('windows share the settings store and hear its changes', async () => {
    for (const label of ['updater', 'main']) {
      await session.useWindow(label);
      await session.execute(`window.storeSeen = []; window.__native.listen('store://change', (e) => window.storeSeen.push(e.payload));`);
    }
    await session.useWindow('updater');
    assert.deepEqual(await session.invoke('plugin:store|load', { path: 'store.json', autoSave: true }), { ok: true, value: null });
    assert.deepEqual(await session.invoke('plugin:store|set', { path: 'store.json', key: 'theme', value: 'dark' }), {
      ok: true,
      value: null,
    });
    await session.useWindow('main');
    assert.deepEqual(await session.invoke('plugin:store|get', { path: 'store.json', key: 'theme' }), {
      ok: true,
      value: { exists: true, value: 'dark' },
    });
    const since = await session.invoke('plugin:store|get', { path: 'store.json', key: 'app_open_since' });
    assert.equal(since.value.exists, true, 'the start-up hook records the start time');
    assert.match(since.value.value, /^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}/);
    assert.deepEqual(await session.invoke('plugin:store|get', { path: 'store.json', key: 'never_set' }), {
      ok: true,
      value: { exists: false, value: null },
    });
    assert.deepEqual(await session.invoke('plugin:store|save', { path: 'store.json' }), { ok: true, value: null });
    assert.equal(JSON.parse(readFileSync(path.join(app.home.dataDir, 'store.json'), 'utf8')).theme, 'dark');
    assert.deepEqual(await session.invoke('plugin:store|get', { path: '../store.json', key: 'theme' }), {
      ok: false,
      error: 'invalid store file name "../store.json": expected a plain file name',
      isError: true,
    });
    for (const label of ['updater', 'main']) {
      await session.useWindow(label);
      const seen = await waitFor(async () => {
        const got = await session.execute('return window.storeSeen');
        return got.length ? got : null;
      }, `store://change in ${label}`);
      assert.deepEqual(seen, [{ path: 'store.json', key: 'theme', value: 'dark', exists: true, kind: 'set' }]);
    }
  });

  test('file access, window positioning and the shell\'s open are served within their scopes', async () => {
    await session.useWindow('updater');
    const fsCall = (op, args) => session.invoke(`plugin:fs|${op}`, args);
    assert.deepEqual(await fsCall('read_text_file', { path: 'store.json', options: { baseDir: 'AppData' } }), {
      ok: true,
      value: readFileSync(path.join(app.home.dataDir, 'store.json'), 'utf8'),
    });
    const names = (await fsCall('read_dir', { path: app.home.dataDir })).value.map((e) => e.name);
    assert.ok(names.includes('audio') && names.includes('store.json'), names.join(', '));
    for (const refused of [
      path.join(app.home.dataDir, 'audio', 'track 1.wav'), // deeper than a granted folder
      path.join(app.home.dataDir, 'certificates'),
      path.join(app.home.env.HOME, 'outside.txt'),
      `${app.home.dataDir}/audio/../store.json`,
    ]) {
      const r = await fsCall('exists', { path: refused });
      assert.equal(r.ok, false, refused);
      assert.match(r.error, /^forbidden path/);
    }
    const opened = await session.invoke('plugin:shell|open', { path: 'file:///etc/passwd' });
    assert.equal(opened.ok, false);
    assert.match(opened.error, /^refused to open "file:\/\/\/etc\/passwd"/);

    await session.useWindow('main');
    assert.deepEqual(await session.invoke('plugin:positioner|move_window', { position: 'TopLeft' }), { ok: true, value: null });
    await waitFor(async () => {
      const at = await session.invoke('plugin:window|outer_position', {});
      return at.ok && at.value.x === 0 && at.value.y === 0;
    }, 'main at the top left');
  });

  test('malformed bridge messages are refused with a clear error and nothing breaks', async () => {
    await session.useWindow('main');
    const replies = await session.executeAsync(
      `const done = arguments[0];
       const h = window.webkit.messageHandlers.tarnwell;
       Promise.all([h.postMessage('not json'), h.postMessage(42), h.postMessage('{"args":{}}'),
                    h.postMessage('{"cmd":"plugin:store"}')]).then(done, (e) => done(String(e)));`,
    );
    assert.deepEqual(
      replies.map((r) => JSON.parse(r)),
      [
        { ok: false, error: 'malformed bridge message: not JSON' },
        { ok: false, error: 'malformed bridge message: expected a JSON text' },
        { ok: false, error: 'malformed bridge message: missing command name' },
        { ok: false, error: 'malformed platform command plugin:store: expected plugin:<service>|<operation>' },
      ],
    );
    assert.deepEqual(await session.invoke('authenticate'), { ok: true, value: 'Hello auth2' });
  });

  test('pages come from the page scheme with their type, policy and single-page fallback', async () => {
    await session.useWindow('main');
    const index = await pageFetch(session, '/');
    assert.equal(index.status, 200);
    assert.equal(index.type, 'text/html; charset=utf-8');
    assert.match(index.csp, /^default-src 'self' app: asset:; /);
    assert.match(index.csp, /script-src 'self' 'unsafe-eval' 'wasm-unsafe-eval' asset:/);
    for (const route of ['/mini/12', '/updater/', '/lobby']) {
      const r = await pageFetch(session, route);
      assert.equal(r.status, 200, route);
      assert.equal(r.text, index.text, route);
    }
    assert.equal((await pageFetch(session, '/fixture.js')).type, 'text/javascript; charset=utf-8');
    assert.equal((await pageFetch(session, '/missing.js')).status, 404);
    const wasm = await session.executeAsync(
      `const done = arguments[0];
       WebAssembly.instantiateStreaming(fetch('/empty.wasm')).then(() => done('instantiated'), (e) => done(String(e)));`,
    );
    assert.equal(wasm, 'instantiated');
    assert.equal((await pageFetch(session, '/empty.wasm')).type, 'application/wasm');
  });

  test('the policy lets the page\'s own inline scripts run and nothing injected later', async () => {
    await session.useWindow('main');
    assert.equal(await session.execute('return window.inlineScriptRan === true'), true);
    const outcome = await session.executeAsync(
      `const done = arguments[0];
       document.addEventListener('securitypolicyviolation', (e) => done({ blocked: e.violatedDirective, ran: window.injectedRan === true }), { once: true });
       const s = document.createElement('script');
       s.textContent = 'window.injectedRan = true;';
       document.head.appendChild(s);
       setTimeout(() => done({ blocked: null, ran: window.injectedRan === true }), 2000);`,
    );
    assert.deepEqual(outcome, { blocked: 'script-src-elem', ran: false });
  });

  test('../ requests, symlink escapes and files outside the asset scope get 404', async () => {
    await session.useWindow('main');
    const { dataDir } = app.home;
    const asset = (p) => 'asset://localhost' + p.split('/').map(encodeURIComponent).join('/');
    for (const url of [
      '/..%2f..%2f..%2fetc%2fpasswd',
      '/%2e%2e%2ffixture.js',
      '/audio/..%2f..%2findex.html',
      'asset://localhost/..%2f..%2fetc%2fpasswd',
      asset(dataDir + '/audio') + '/..%2f..%2f..%2f..%2foutside.txt',
      asset('/etc/passwd'),
      asset(dataDir + '/certificates/ca.key'),
      asset(dataDir + '/audio/escape.wav'),
      asset(dataDir + '/audio/missing.wav'),
    ]) {
      const r = await pageFetch(session, url);
      assert.equal(r.status, 404, url);
      assert.notEqual(r.text, 'PRIVATE KEY', url);
      assert.notEqual(r.text, 'outside', url);
    }
    const track = asset(dataDir + '/audio/track 1.wav');
    const whole = await pageFetch(session, track);
    assert.deepEqual([whole.status, whole.type, whole.text], [200, 'audio/wav', 'RIFF0123456789']);
    const part = await pageFetch(session, track, { Range: 'bytes=4-7' });
    assert.deepEqual([part.status, part.range, part.text], [206, 'bytes 4-7/14', '0123']);
    const tail = await pageFetch(session, track, { Range: 'bytes=-3' });
    assert.deepEqual([tail.status, tail.range, tail.text], [206, 'bytes 11-13/14', '789']);
    const beyond = await pageFetch(session, track, { Range: 'bytes=99-' });
    assert.deepEqual([beyond.status, beyond.range], [416, 'bytes */14']);
    const viaHelper = await session.execute('return window.__native.convertFileSrc(arguments[0])', [
      dataDir + '/audio/track 1.wav',
    ]);
    assert.equal(viaHelper, track);
  });

  test('closing the updater while main is hidden keeps the app running', async () => {
    await session.useWindow('main');
    assert.deepEqual(await session.invoke('plugin:window|close', { label: 'updater' }), { ok: true, value: null });
    await waitFor(async () => (await session.handles()).length === 1, 'the updater to close');
    await session.useWindow('main');
    assert.deepEqual(await session.invoke('authenticate'), { ok: true, value: 'Hello auth2' });
    assert.deepEqual(await session.invoke('plugin:window|get_all_windows'), { ok: true, value: ['main'] });
  });
});

describe('windows the pages create', () => {
  let app;
  before(async () => {
    app = await startApp();
    await app.session.waitForPage('main');
  });
  after(async () => {
    if (app) await app.close();
  });

  // The app's WebKit web processes (its children named so).
  const webProcesses = () => {
    const [pid] = app.appPids();
    return childrenOf(pid).filter((child) => {
      try {
        return readFileSync(`/proc/${child}/comm`, 'utf8').startsWith('WebKitWebProces');
      } catch {
        return false;
      }
    }).sort();
  };

  test('main opens a mini window that gets the bridge, its label and the permission sets of mini', async () => {
    const { session } = app;
    await session.useWindow('main');
    const processesBefore = webProcesses();
    assert.ok(processesBefore.length > 0, 'the start windows run in web processes');
    const created = await session.invoke('plugin:webview|create_webview_window', {
      label: 'mini',
      options: {
        url: '/mini/42',
        title: 'Mini Player',
        width: 336,
        height: 155,
        x: 40,
        y: 40,
        resizable: false,
        decorations: false,
        alwaysOnTop: true,
      },
    });
    assert.deepEqual(created, { ok: true, value: null });
    assert.deepEqual(await session.invoke('plugin:webview|create_webview_window', { label: 'mini', options: { url: '/' } }), {
      ok: false,
      error: 'a window with the label `mini` already exists',
      isError: true,
    });
    await session.waitForPage('mini');
    assert.equal(await session.execute('return location.pathname'), '/mini/42');
    // mini runs in the web process of main: no process of its own.
    assert.deepEqual(webProcesses(), processesBefore);
    assert.deepEqual(await session.invoke('plugin:window|primary_monitor'), {
      ok: false,
      error: 'window.primary_monitor not allowed on window "mini"',
      isError: true,
    });
    assert.deepEqual(await session.invoke('authenticate'), { ok: true, value: 'Hello auth2' });
  });

  test('the process ends when its last window closes', async () => {
    const { session } = app;
    const [pid] = app.appPids();
    assert.ok(pid, 'the app runs as a child of the driver');
    await session.useWindow('main');
    for (const label of ['mini', 'updater']) {
      assert.deepEqual(await session.invoke('plugin:window|close', { label }), { ok: true, value: null });
    }
    assert.deepEqual(await session.invoke('plugin:window|get_all_windows'), { ok: true, value: ['main'] });
    // main hides itself: a hidden window still counts as open.
    assert.deepEqual(await session.invoke('plugin:window|hide', { label: 'main' }), { ok: true, value: null });
    assert.deepEqual(await session.invoke('authenticate'), { ok: true, value: 'Hello auth2' });
    await session.execute(`setTimeout(() => window.__native.invoke('plugin:window|close', { label: 'main' }), 100); return true;`);
    await waitFor(() => {
      try {
        const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
        return stat.slice(stat.lastIndexOf(')') + 2).startsWith('Z');
      } catch {
        return true;
      }
    }, 'the app process to end');
  });
});

test('without a display the program says so and stops', () => {
  const home = makeHome();
  try {
    const env = { ...process.env, ...home.env };
    delete env.DISPLAY;
    delete env.WAYLAND_DISPLAY;
    const run = spawnSync(binaryPath(), [], { env, encoding: 'utf8', timeout: 20000 });
    assert.equal(run.status, 1);
    assert.equal(run.stderr, 'Failed to build the application: cannot open a display (set DISPLAY or WAYLAND_DISPLAY)\n');
  } finally {
    home.remove();
  }
});

const builtPages = path.join(repoRoot, 'web', 'dist');
describe('the built pages', { skip: !existsSync(path.join(builtPages, 'index.html')) && 'web/dist is not built' }, () => {
  let app;
  before(async () => {
    app = await startApp({ env: { TARNWELL_WEB_ROOT: builtPages } });
  });
  after(async () => {
    if (app) await app.close();
  });

  test('load in the app windows with the bridge', async () => {
    const { session } = app;
    await waitFor(async () => {
      for (const handle of await session.handles()) {
        await session.switchTo(handle);
        const [label, ready] = await session.execute(
          'return [window.__native && window.__native.label, document.readyState === "complete" && document.body.innerText.trim().length > 0]',
        );
        if (label === 'main' && ready) return true;
      }
      return false;
    }, 'the main window to show its pages');
    assert.match(await session.execute('return location.href'), /^app:\/\/localhost\//);
    assert.deepEqual(await session.invoke('authenticate'), { ok: true, value: 'Hello auth2' });
    assert.deepEqual(await session.invoke('plugin:os|platform'), { ok: true, value: 'linux' });
  });
});
