// The camera and the in-page face detector in the real web view (WebKitGTK under Xvfb, WebKit's
// mock cameras in automation mode). The pages' own camera modules are built into a small harness
// page; the detector runtime and the model are the files the page build ships in web/dist/mediapipe.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { copyFileSync, cpSync, existsSync, mkdtempSync, readdirSync, readFileSync, renameSync, rmSync, statSync, writeFileSync } from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { launchApp, makeHome, repoRoot, startApp, waitFor } from './lib/app.mjs';

const web = path.join(repoRoot, 'web');
const shipped = path.join(web, 'dist', 'mediapipe');
// A public-domain picture with a face (Debian python3-skimage); copied at test time.
const ASTRONAUT = '/usr/lib/python3/dist-packages/skimage/data/astronaut.png';

// The harness page: web/tests/harness built with the pages' own Vite, plus the shipped detector
// files and the test picture, served as the application's pages.
function buildHarness() {
  for (const file of [path.join(shipped, 'wasm', 'vision_wasm_internal.wasm'), path.join(shipped, 'models', 'blaze_face_short_range.tflite')]) {
    assert.ok(existsSync(file), `${file} is missing: build the pages first (cd web && npm run build)`);
  }
  assert.ok(existsSync(ASTRONAUT), `${ASTRONAUT} is missing (apt-get install python3-skimage)`);
  const root = mkdtempSync(path.join(os.tmpdir(), 'tarnwell-camera-pages-'));
  const built = spawnSync(process.execPath, [path.join(web, 'node_modules', 'vite', 'bin', 'vite.js'), 'build', '--config', 'tests/harness/vite.config.ts'], {
    cwd: web,
    env: { ...process.env, HARNESS_OUT_DIR: root },
    encoding: 'utf8',
  });
  assert.equal(built.status, 0, `harness build failed:\n${built.stdout}\n${built.stderr}`);
  renameSync(path.join(root, 'camera.html'), path.join(root, 'index.html'));
  cpSync(shipped, path.join(root, 'mediapipe'), { recursive: true });
  copyFileSync(ASTRONAUT, path.join(root, 'astronaut.png'));
  return root;
}

// A proxy that records what reaches it and lets nothing through: the app's outside requests
// (through https_proxy) show up here as "CONNECT host:port".
async function recordingProxy() {
  const seen = [];
  const server = net.createServer((socket) => {
    let head = '';
    socket.on('data', (chunk) => {
      head += chunk.toString('latin1');
      const end = head.indexOf('\r\n');
      if (end < 0) return;
      seen.push(head.slice(0, end));
      socket.end('HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n');
    });
    socket.on('error', () => {});
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return { seen, port: server.address().port, close: () => new Promise((resolve) => server.close(resolve)) };
}

// Script run in the page: a video element playing a canvas that shows `draw` (blank or a picture)
// of width x height pixels (the picture scaled to the height, centred).
const FRAME_VIDEO = `
  async function frameVideo(drawPicture, width = 512, height = 512) {
    const canvas = document.createElement('canvas');
    canvas.width = width; canvas.height = height;
    const context = canvas.getContext('2d');
    let picture = null;
    if (drawPicture) {
      picture = new Image();
      picture.src = '/astronaut.png';
      await picture.decode();
    }
    const paint = () => {
      context.fillStyle = '#ffffff';
      context.fillRect(0, 0, width, height);
      if (picture) context.drawImage(picture, (width - height) / 2, 0, height, height);
    };
    paint();
    const stream = canvas.captureStream(30);
    const timer = setInterval(paint, 33);
    const video = document.createElement('video');
    video.muted = true; video.playsInline = true; video.autoplay = true;
    video.srcObject = stream;
    document.body.appendChild(video);
    await video.play();
    const end = Date.now() + 5000;
    while ((video.videoWidth === 0 || video.readyState < 2) && Date.now() < end) await new Promise((r) => setTimeout(r, 20));
    return { video, stop: () => { clearInterval(timer); stream.getTracks().forEach((t) => t.stop()); video.remove(); } };
  }
`;

describe('camera and in-page face detection in the web view', () => {
  let pages;
  let proxy;
  let app;
  let session;

  before(async () => {
    pages = buildHarness();
    proxy = await recordingProxy();
    const proxyUrl = `http://127.0.0.1:${proxy.port}`;
    app = await startApp({
      // Loopback stays direct: the driver talks to the app over it. A desktop without proxy
      // settings of its own, so the network stack takes the proxy from these variables.
      env: {
        TARNWELL_WEB_ROOT: pages,
        XDG_CURRENT_DESKTOP: 'X-Generic',
        https_proxy: proxyUrl,
        http_proxy: proxyUrl,
        no_proxy: '127.0.0.1,localhost',
      },
    });
    session = app.session;
    await session.waitForPage('main');
    // A page that was never shown cannot start a camera (WebKit waits until it is): show main.
    assert.deepEqual(await session.invoke('plugin:window|show', { label: 'main' }), { ok: true, value: null });
  });

  after(async () => {
    if (app) await app.close();
    if (proxy) await proxy.close();
    if (pages) rmSync(pages, { recursive: true, force: true });
  });

  test('the detector builds from the shipped files: no face on a blank frame, the face on a test picture', async () => {
    const result = await session.executeAsync(
      `const done = arguments[arguments.length - 1];
       ${FRAME_VIDEO}
       (async () => {
         const h = window.harness;
         const made = await h.initFaceDetection();
         if (!made) return { made: false };
         const detector = h.faceDetection();
         const detect = async (picture, width, height) => {
           const { video, stop } = await frameVideo(picture, width, height);
           const size = [video.videoWidth, video.videoHeight];
           const found = [];
           // A few frames: the detector keeps some state between video frames.
           for (let i = 0; i < 5; i++) {
             await new Promise((r) => setTimeout(r, 40));
             found.push(detector.detectForVideo(video, performance.now()).detections);
           }
           stop();
           return { size, found: found.at(-1).map((d) => ({ score: d.categories[0].score, box: d.boundingBox })) };
         };
         // The camera's usual picture and the one the app asks for: the same face.
         const sizes = { full: await detect(true, 640, 480), small: await detect(true, 320, 240) };
         return { made: true, blank: await detect(false), face: await detect(true), sizes };
       })().then(done, (e) => done({ error: String(e && e.message || e) }));`,
    );
    assert.equal(result.error, undefined);
    assert.equal(result.made, true);
    assert.deepEqual(result.blank.size, [512, 512]);
    assert.deepEqual(result.blank.found, []);
    assert.equal(result.face.found.length, 1, JSON.stringify(result.face));
    const [face] = result.face.found;
    assert.ok(face.score > 0.8, `score ${face.score}`);
    // The astronaut's face lies in the upper middle of the picture.
    assert.ok(face.box.originX > 100 && face.box.originX + face.box.width < 330, JSON.stringify(face.box));
    assert.ok(face.box.originY > 0 && face.box.originY + face.box.height < 260, JSON.stringify(face.box));
    // At 640 x 480 and at the 320 x 240 the camera is opened at: one face, the same box at half the
    // scale and nearly the same confidence (the detector scales both down to 128 x 128 pictures).
    const { full, small } = result.sizes;
    assert.deepEqual([full.size, small.size], [[640, 480], [320, 240]]);
    assert.equal(full.found.length, 1, JSON.stringify(full));
    assert.equal(small.found.length, 1, JSON.stringify(small));
    assert.ok(Math.abs(full.found[0].score - small.found[0].score) < 0.03, `${full.found[0].score} vs ${small.found[0].score}`);
    for (const key of ['originX', 'originY', 'width', 'height']) {
      assert.ok(Math.abs(full.found[0].box[key] - 2 * small.found[0].box[key]) <= 6, `${key}: ${JSON.stringify(full.found[0].box)} vs ${JSON.stringify(small.found[0].box)}`);
    }
  });

  test('the camera opens through the permission handler and the detection loop counts its frames', async () => {
    const result = await session.executeAsync(
      `const done = arguments[arguments.length - 1];
       (async () => {
         const h = window.harness;
         const probe = await h.probeCameraPermission();
         const manager = new h.CameraManager();
         await manager.enumerateCameras();
         const video = document.createElement('video');
         video.muted = true; video.playsInline = true; video.autoplay = true;
         document.body.appendChild(video);
         const stream = await manager.initializeCamera(video);
         if (!stream) return { probe, opened: false };
         const frames = { count: 0, hits: 0 };
         if (!h.hasFaceDetection()) await h.initFaceDetection();
         const loop = new h.DetectionLoop({
           video: () => video,
           canvas: () => null,
           counters: () => ({ incrementCount: () => frames.count++, incrementScore: () => frames.hits++ }),
         });
         loop.start();
         const end = Date.now() + 10000;
         while (frames.count < 10 && Date.now() < end) await new Promise((r) => setTimeout(r, 50));
         // The main window hides behind the mini window during a session: counting goes on.
         await window.__native.invoke('plugin:window|hide', { label: 'main' });
         const hiddenFrom = frames.count;
         const hiddenEnd = Date.now() + 10000;
         while (document.visibilityState !== 'hidden' && Date.now() < hiddenEnd) await new Promise((r) => setTimeout(r, 20));
         const hiddenStart = frames.count;
         while (frames.count < hiddenStart + 5 && Date.now() < hiddenEnd) await new Promise((r) => setTimeout(r, 50));
         const hidden = { visibility: document.visibilityState, framesGoOn: frames.count >= hiddenStart + 5 };
         await window.__native.invoke('plugin:window|show', { label: 'main' });
         loop.stop();
         const cameras = manager.cameras.value.map((c) => ({ id: c.deviceId, label: c.label }));
         const settings = stream.getVideoTracks()[0].getSettings();
         manager.stopCamera(video);
         return { probe, opened: true, frames: frames.count, hidden, cameras, active: settings.deviceId, live: stream.getTracks().map((t) => t.readyState) };
       })().then(done, (e) => done({ error: String(e && e.message || e) }));`,
    );
    assert.equal(result.error, undefined);
    assert.equal(result.probe, true);
    assert.equal(result.opened, true);
    assert.ok(result.frames >= 10, `frames counted: ${result.frames}`);
    assert.deepEqual(result.hidden, { visibility: 'hidden', framesGoOn: true });
    assert.ok(result.cameras.length >= 1);
    for (const cam of result.cameras) {
      // The device list is open to our pages: real ids and labels.
      assert.ok(cam.id.length > 0 && cam.label.length > 0, JSON.stringify(cam));
    }
    assert.ok(result.cameras.some((c) => c.id === result.active));
    assert.deepEqual(result.live, ['ended']);
  });

  test('a fallback lets go of the camera it replaces; a camera found after closing is closed at once', async () => {
    const result = await session.executeAsync(
      `const done = arguments[arguments.length - 1];
       (async () => {
         const h = window.harness;
         // Every stream the pages open, to see which are still live.
         const opened = [];
         const media = navigator.mediaDevices;
         const getUserMedia = media.getUserMedia.bind(media);
         media.getUserMedia = async (constraints) => {
           const stream = await getUserMedia(constraints);
           opened.push(stream);
           return stream;
         };
         const live = () => opened.filter((s) => s.getTracks().some((t) => t.readyState === 'live')).map((s) => s.getVideoTracks()[0].getSettings().deviceId);
         try {
           const manager = new h.CameraManager();
           await manager.enumerateCameras();
           const ids = manager.cameras.value.map((c) => c.deviceId);
           if (ids.length < 2) return { cameras: ids.length };
           const video = document.createElement('video');
           video.muted = true; video.playsInline = true; video.autoplay = true;
           document.body.appendChild(video);
           const first = await manager.initializeCamera(video);
           const firstId = first.getVideoTracks()[0].getSettings().deviceId;
           const atStart = live();
           // What the presence start does when the first camera shows no picture in time.
           const fallback = await manager.tryFallbackCameras(video);
           const fallbackId = fallback.getVideoTracks()[0].getSettings().deviceId;
           const afterFallback = live();
           const firstTrack = first.getVideoTracks()[0].readyState;
           manager.stopCamera(video);
           const afterClose = live();
           // The page goes while a scan runs: what the scan finds is closed, nothing stays open.
           await h.rememberCamera(fallbackId);
           const scan = manager.tryFallbackCameras(video);
           manager.stopCamera(video);
           const found = await scan;
           return { cameras: ids.length, firstId, fallbackId, atStart, afterFallback, firstTrack, afterClose, found, afterScan: live(), attached: video.srcObject };
         } finally {
           media.getUserMedia = getUserMedia;
         }
       })().then(done, (e) => done({ error: String(e && e.message || e) }));`,
    );
    assert.equal(result.error, undefined);
    assert.ok(result.cameras >= 2, `WebKit's mock cameras: ${result.cameras}`);
    assert.deepEqual(result.atStart, [result.firstId]);
    assert.notEqual(result.fallbackId, result.firstId);
    assert.deepEqual(result.afterFallback, [result.fallbackId]);
    assert.equal(result.firstTrack, 'ended');
    assert.deepEqual(result.afterClose, []);
    assert.equal(result.found, null);
    assert.deepEqual(result.afterScan, []);
    assert.equal(result.attached, null);
  });

  test('the runtime usage log never leaves the web view, while other outside requests would', async () => {
    // The runtime posts its usage log when a detector is closed (and every 60 s).
    const closed = await session.executeAsync(
      `const done = arguments[arguments.length - 1];
       (async () => {
         const h = window.harness;
         if (!h.hasFaceDetection()) await h.initFaceDetection();
         h.disposeFaceDetection();
         await h.initFaceDetection();
         h.disposeFaceDetection();
         // Another outside address for comparison: it does reach the proxy.
         const control = await fetch('https://control.example.test/ping', { method: 'POST', body: 'x' }).then(() => 'answered', (e) => 'failed');
         return { control };
       })().then(done, (e) => done({ error: String(e && e.message || e) }));`,
    );
    assert.equal(closed.error, undefined);
    await waitFor(() => proxy.seen.some((line) => line.includes('control.example.test')), 'the comparison request at the proxy', 10000);
    // Give a stray usage-log request the same time to show up.
    await new Promise((r) => setTimeout(r, 1500));
    assert.deepEqual(
      proxy.seen.filter((line) => /googleapis/i.test(line)),
      [],
      `requests seen: ${JSON.stringify(proxy.seen)}`,
    );
  });
});

describe('the permission page of the real pages', () => {
  test('without a trusted certificate the start leads to the permission page, whose camera step is granted', async () => {
    assert.ok(existsSync(path.join(web, 'dist', 'index.html')), 'build the pages first (cd web && npm run build)');
    const app = await startApp({ env: { TARNWELL_WEB_ROOT: path.join(web, 'dist') } });
    try {
      const status = await waitFor(async () => {
        for (const handle of await app.session.handles()) {
          await app.session.switchTo(handle);
          const seen = await app.session.execute(
            `return window.__native && window.__native.label === 'main' && location.pathname === '/permission'
               ? (document.querySelector('[data-step="camera"] [data-status]') || {}).textContent : null`,
          );
          if (seen && seen.trim() !== 'Requesting camera access…' && seen.trim() !== 'Waiting for permission…') return seen.trim();
        }
        return null;
      }, 'the camera step of the permission page', 40000);
      assert.equal(status, 'Permission Granted');
    } finally {
      await app.close();
    }
  });
});

describe('camera device ids across restarts', () => {
  test('the same home keeps the same device ids; another home gets other ids', async () => {
    const listIds = async (a) => {
      await a.session.waitForPage('updater');
      return a.session.executeAsync(
        `const done = arguments[arguments.length - 1];
         navigator.mediaDevices.getUserMedia({ video: true })
           .then((s) => { s.getTracks().forEach((t) => t.stop()); return navigator.mediaDevices.enumerateDevices(); })
           .then((d) => done(d.filter((x) => x.kind === 'videoinput').map((x) => x.deviceId)), (e) => done({ error: String(e) }));`,
      );
    };
    const pages = path.join(repoRoot, 'tests', 'e2e', 'fixture', 'pages');
    const homeIn = (dir) => ({
      HOME: dir,
      XDG_DATA_HOME: path.join(dir, '.local', 'share'),
      XDG_CACHE_HOME: path.join(dir, '.cache'),
      XDG_STATE_HOME: path.join(dir, '.local', 'state'),
      XDG_CONFIG_HOME: path.join(dir, '.config'),
    });
    // One start: the camera ids the page sees, and the names of the salt files WebKit keeps.
    const runOnce = async (env) => {
      const a = await startApp({ env: { TARNWELL_WEB_ROOT: pages, ...env } });
      try {
        const ids = await listIds(a);
        // WebKit writes a new salt in the background: a restart within moments may miss it.
        const salts = path.join(env.XDG_STATE_HOME ?? a.home.env.XDG_STATE_HOME, 'com.tarnwell-app.app', 'webview', 'deviceidhashsalts');
        const saltFiles = () =>
          existsSync(salts) ? readdirSync(salts, { recursive: true }).map((f) => path.join(salts, f)).filter((f) => statSync(f).isFile()) : [];
        // Written and settled: the same non-zero size on two looks a moment apart.
        let seen = -1;
        await waitFor(async () => {
          const now = saltFiles().reduce((n, f) => n + statSync(f).size, 0);
          const settled = now > 0 && now === seen;
          seen = now;
          if (!settled) await new Promise((r) => setTimeout(r, 300));
          return settled;
        }, 'the device-id salt in the website data', 15000);
        return { ids, salts: saltFiles().map((f) => path.basename(f)) };
      } finally {
        await a.close();
      }
    };

    // WebKit names a salt file after the salt, three random 64-bit numbers in hex without leading
    // zeros, and at its next start it ignores a file whose name is not 48 characters long: about
    // one new salt in six is lost that way and replaced by another, so the ids change once. What
    // this test checks (the website data persists in the home) needs a salt WebKit keeps: a home
    // whose first salt came out short is set aside for a fresh one.
    let keep;
    let first;
    try {
      for (let attempt = 0; attempt < 5 && !keep; attempt++) {
        const dir = mkdtempSync(path.join(os.tmpdir(), 'tarnwell-camera-home-'));
        first = await runOnce(homeIn(dir));
        if (first.salts.length > 0 && first.salts.every((name) => name.length === 48)) keep = dir;
        else rmSync(dir, { recursive: true, force: true });
      }
      assert.ok(keep, `WebKit kept no salt of 48 characters in five fresh homes: ${JSON.stringify(first.salts)}`);
      const runs = [first.ids, (await runOnce(homeIn(keep))).ids, (await runOnce({})).ids];
      for (const ids of runs) {
        assert.ok(Array.isArray(ids) && ids.length > 0 && ids.every((id) => id.length > 0), JSON.stringify(ids));
      }
      assert.deepEqual(runs[1], runs[0]);
      assert.notDeepEqual(runs[2], runs[0]);
    } finally {
      if (keep) rmSync(keep, { recursive: true, force: true });
    }
  });
});

// Automation grants getUserMedia itself; this run has no driver, so the shell's own permission
// handler answers. The page asks for the camera, a microphone and both, logs each outcome through
// the bridge and ends the app.
describe('the permission handler of a normal run', () => {
  test('our page gets the camera alone; a microphone is refused', async () => {
    const pages = mkdtempSync(path.join(os.tmpdir(), 'tarnwell-camera-permission-'));
    writeFileSync(
      path.join(pages, 'index.html'),
      `<!doctype html><html><head><meta charset="utf-8"><script type="module" src="/probe.js"></script></head><body></body></html>`,
    );
    writeFileSync(
      path.join(pages, 'probe.js'),
      `const native = window.__native;
       const log = (message) => native.invoke('plugin:log|log', { level: 'info', message, location: 'camera-probe' });
       async function ask(name, constraints) {
         try {
           const stream = await navigator.mediaDevices.getUserMedia(constraints);
           const labels = stream.getTracks().map((t) => t.kind + ':' + t.label).join(',');
           stream.getTracks().forEach((t) => t.stop());
           await log('camera-probe ' + name + ': granted ' + labels);
         } catch (e) {
           await log('camera-probe ' + name + ': ' + e.name);
         }
       }
       if (native.label === 'updater') {
         await ask('video', { video: true });
         await ask('audio', { audio: true });
         await ask('video+audio', { video: true, audio: true });
         await native.invoke('plugin:process|exit', { code: 0 });
       }`,
    );
    const home = makeHome();
    try {
      const app = launchApp(home, { env: { TARNWELL_WEB_ROOT: pages, TARNWELL_MOCK_CAMERA: '1' } });
      const { child } = app;
      let stuck = '';
      const timer = setTimeout(() => {
        // Where it waits, for the failure message.
        try {
          for (const task of readdirSync(`/proc/${child.pid}/task`)) {
            stuck += `${task}: ${readFileSync(`/proc/${child.pid}/task/${task}/comm`, 'utf8').trim()} ${readFileSync(`/proc/${child.pid}/task/${task}/wchan`, 'utf8')}\n`;
          }
        } catch {
          // gone meanwhile
        }
        child.kill('SIGKILL');
      }, 60000);
      const { code } = await app.ended;
      clearTimeout(timer);
      assert.equal(code, 0, `${app.output()}\n${stuck}`);
      const log = home.log();
      const lines = log.split('\n');
      const has = (text) => lines.some((line) => line.endsWith(text));
      assert.ok(has('camera-probe video: granted video:Mock video device 1'), log);
      assert.ok(has('camera access granted to window updater'), log);
      assert.ok(has('camera-probe audio: NotAllowedError'), log);
      assert.ok(has('microphone access refused to window updater'), log);
      // WebKit remembers the microphone refusal for the page and refuses the pair by itself.
      assert.ok(has('camera-probe video+audio: NotAllowedError'), log);
    } finally {
      home.remove();
      rmSync(pages, { recursive: true, force: true });
    }
  });
});
