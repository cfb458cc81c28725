// The focus session's attack phase with the camera on, against a reference: the same face
// detector on the same mock camera in a bare WebKitGTK window. Run by bench/session/run.sh, which
// gives it a private network namespace, an Xvfb display and a session bus.
//
// The app: the real binary and pages against the demo services (demo clock 13:00), signed in,
// joined to the live session 3, one task planned, the breathing exercise and the tour skipped: the
// attack phase in `main`, presence detected by the in-page detector on WebKit's mock camera.
// The reference: bench-minimal-webview --camera showing reference.html (the detector's runtime
// and model as the app ships them in web/dist/mediapipe, the same options, a loop over every new
// video frame, its video hidden as the app hides its own, nothing else).
//
// Each side: WARMUP seconds, then MEASURE seconds over which the processor time (user + system) of
// every process of the program (the UI process and every WebKit process it started) is read from
// /proc, with the resident (RSS) and unique (USS) memory sampled every SAMPLE seconds (medians
// printed), and the video pictures the detector analysed (counted where it hands them to WebGL,
// frame-count.mjs). ROUNDS rounds take turns: reference and app in odd rounds, app and reference in
// even ones. The last line is one JSON object for bench/all.sh.
import { spawn } from 'node:child_process';
import { createServer } from 'node:http';
import { existsSync, readFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { childrenOf, procStat, repoRoot } from '../../tests/e2e/lib/app.mjs';
import { endDemo, startSignedIn, webDist } from '../../tests/e2e/lib/demo.mjs';
import { joinToAttack } from '../../tests/e2e/lib/session.mjs';
import { countVideoUploads } from './frame-count.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const WARMUP = Number(process.env.WARMUP ?? 20);
const MEASURE = Number(process.env.MEASURE ?? 60);
const SAMPLE = Number(process.env.SAMPLE ?? 10);
const ROUNDS = Number(process.env.ROUNDS ?? 1);
// The camera size the reference asks for (ideal width x height), or "any" for the camera's default.
const REFERENCE_CAMERA = process.env.REFERENCE_CAMERA ?? '320x240';
// Which sides run (both unless told; one alone is for looking into that side, it prints no ratio).
const SIDES = (process.env.SIDES ?? 'reference tarnwell').split(/\s+/).filter(Boolean);
const buildDir = path.resolve(repoRoot, process.env.TARNWELL_BUILD_DIR || 'build');
const referenceProgram = path.join(buildDir, 'bench', 'startup', 'bench-minimal-webview');
const TICKS = 100; // USER_HZ: /proc/<pid>/stat counts in hundredths of a second on Linux
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const load = () => readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ');
const log = (line) => process.stderr.write(line + '\n');

// ---- processes ---------------------------------------------------------------------------------

/** `pid` and every process below it. */
function tree(pid) {
  const all = [pid];
  for (let i = 0; i < all.length; i++) all.push(...childrenOf(all[i]));
  return all;
}

function statOf(pid) {
  try {
    const fields = procStat(pid);
    const comm = readFileSync(`/proc/${pid}/comm`, 'utf8').trim();
    return { comm, ticks: Number(fields[11]) + Number(fields[12]) };
  } catch {
    return null;
  }
}

function memoryOf(pid) {
  try {
    const fields = {};
    for (const line of readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8').split('\n')) {
      const m = /^(\w+):\s+(\d+) kB/.exec(line);
      if (m) fields[m[1]] = Number(m[2]);
    }
    return { rss: fields.Rss ?? 0, uss: (fields.Private_Clean ?? 0) + (fields.Private_Dirty ?? 0), anon: fields.Anonymous ?? 0 };
  } catch {
    return null;
  }
}

const kind = (comm) => (comm.startsWith('WebKitWebProces') ? 'web' : comm.startsWith('WebKitNetworkPr') ? 'network' : 'ui');
const median = (values) => {
  const v = values.filter((x) => x != null).sort((a, b) => a - b);
  if (!v.length) return null;
  return v.length % 2 ? v[(v.length - 1) / 2] : (v[v.length / 2 - 1] + v[v.length / 2]) / 2;
};
const round = (x, digits = 2) => (x == null ? null : Math.round(x * 10 ** digits) / 10 ** digits);

/**
 * Measures the processes below `root` for MEASURE seconds; `frames()` answers the analysed-frame
 * count so far. Answers the figures of that window.
 */
async function measure(root, frames) {
  const loadBefore = load();
  const startPids = tree(root);
  const start = new Map(startPids.map((p) => [p, statOf(p)]).filter(([, s]) => s));
  const startFrames = await frames();
  const t0 = performance.now();
  const memory = [];
  const samples = Math.max(1, Math.round(MEASURE / SAMPLE));
  for (let i = 0; i < samples; i++) {
    await sleep((MEASURE * 1000) / samples);
    const each = {};
    let rss = 0;
    let uss = 0;
    let anon = 0;
    for (const pid of tree(root)) {
      const s = statOf(pid);
      const m = memoryOf(pid);
      if (!s || !m || !m.rss) continue;
      rss += m.rss;
      uss += m.uss;
      anon += m.anon;
      const k = kind(s.comm);
      each[k] = each[k] ?? { rss: 0, uss: 0, anon: 0 };
      each[k].rss += m.rss;
      each[k].uss += m.uss;
      each[k].anon += m.anon;
    }
    memory.push({ rss, uss, anon, each });
  }
  const endFrames = await frames();
  const seconds = (performance.now() - t0) / 1000;
  const perKind = {};
  let ticks = 0;
  for (const pid of tree(root)) {
    const s = statOf(pid);
    if (!s) continue;
    const used = s.ticks - (start.get(pid)?.ticks ?? 0);
    ticks += used;
    perKind[kind(s.comm)] = (perKind[kind(s.comm)] ?? 0) + used;
  }
  const cpu = ticks / TICKS / seconds;
  const analysed = endFrames.count - startFrames.count;
  const mib = (k) => k / 1024;
  const kinds = [...new Set(memory.flatMap((m) => Object.keys(m.each)))].sort();
  return {
    seconds: round(seconds, 1),
    cpu_per_s: round(cpu, 3),
    rss_mib: round(mib(median(memory.map((m) => m.rss))), 1),
    uss_mib: round(mib(median(memory.map((m) => m.uss))), 1),
    anon_mib: round(mib(median(memory.map((m) => m.anon))), 1),
    frames_per_s: round(analysed / seconds, 2),
    cpu_ms_per_frame: analysed > 0 ? round((ticks / TICKS / analysed) * 1000, 2) : null,
    faces: endFrames.faces,
    picture: endFrames.size,
    per_process: Object.fromEntries(
      kinds.map((k) => [
        k,
        {
          cpu_per_s: round((perKind[k] ?? 0) / TICKS / seconds, 3),
          rss_mib: round(mib(median(memory.map((m) => m.each[k]?.rss))), 1),
          uss_mib: round(mib(median(memory.map((m) => m.each[k]?.uss))), 1),
          anon_mib: round(mib(median(memory.map((m) => m.each[k]?.anon))), 1),
        },
      ]),
    ),
    load_before: loadBefore,
    load_after: load(),
  };
}

function describe(name, r) {
  const each = Object.entries(r.per_process)
    .map(([k, v]) => `${k} ${(v.cpu_per_s * 100).toFixed(0)} % ${v.rss_mib} MiB RSS ${v.uss_mib} USS ${v.anon_mib} anon`)
    .join('; ');
  log(
    `  ${name}: processor ${(r.cpu_per_s * 100).toFixed(1)} % of a core, RSS ${r.rss_mib} MiB, USS ${r.uss_mib} MiB, ` +
      `${r.frames_per_s} frames/s analysed (${r.picture?.join(' x ') ?? '?'}), ${r.cpu_ms_per_frame} ms processor per frame ` +
      `(load ${r.load_before} -> ${r.load_after})\n      ${each}`,
  );
}

// ---- the app -----------------------------------------------------------------------------------

/** The app signed in and in the attack phase; a way there that fails (a busy machine) is tried once more. */
async function appInAttack(tries = 2) {
  const { cloud, app } = await startSignedIn({ at: '13:00' });
  try {
    await joinToAttack(app, 3);
    return { cloud, app };
  } catch (error) {
    await endDemo({ cloud, app });
    if (tries <= 1) throw error;
    log(`  (the way to the attack phase failed, once more: ${error.message.split('\n')[0]})`);
    return appInAttack(tries - 1);
  }
}

async function runApp() {
  const { cloud, app } = await appInAttack();
  try {
    const { session } = app;
    // The counter goes in before the warm-up; it sees the pictures of the detector's next frames.
    await session.execute(`(${countVideoUploads.toString()})(window); return true`);
    const [root] = app.appPids();
    if (!root) throw new Error('the app has no process');
    const frames = async () => {
      const r = await session.execute(`
        const video = document.querySelector('[data-test="presence-video"]');
        return { count: window.__benchVideoUploads ? window.__benchVideoUploads.count : 0,
                 size: video ? [video.videoWidth, video.videoHeight] : null,
                 attack: !!document.querySelector('[data-test="attack-header"]') }`);
      if (!r.attack) throw new Error('the app left the attack phase');
      return r;
    };
    await sleep(WARMUP * 1000);
    const result = await measure(root, frames);
    if (!(await session.execute('return !!document.querySelector(\'[data-test="attack-header"]\')'))) {
      throw new Error('the app left the attack phase during the measurement');
    }
    return result;
  } finally {
    await endDemo({ cloud, app });
  }
}

// ---- the reference -----------------------------------------------------------------------------

const TYPES = { '.html': 'text/html', '.mjs': 'text/javascript', '.js': 'text/javascript', '.wasm': 'application/wasm', '.tflite': 'application/octet-stream' };

/** Serves the reference page, the runtime module and the shipped detector files on loopback. */
async function serveReference() {
  const roots = {
    '/bench/': here,
    '/tasks-vision/': path.join(repoRoot, 'web', 'node_modules', '@mediapipe', 'tasks-vision'),
    '/mediapipe/': path.join(webDist, 'mediapipe'),
  };
  const server = createServer((req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    const prefix = Object.keys(roots).find((p) => url.pathname.startsWith(p));
    const file = prefix && path.join(roots[prefix], path.normalize(url.pathname.slice(prefix.length)).replace(/^(\.\.[/\\])+/, ''));
    if (!file || !existsSync(file)) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { 'content-type': TYPES[path.extname(file)] ?? 'application/octet-stream' });
    res.end(readFileSync(file));
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return { url: `http://127.0.0.1:${server.address().port}/bench/reference.html`, close: () => new Promise((r) => server.close(r)) };
}

async function runReference() {
  const server = await serveReference();
  const home = path.join(os.tmpdir(), `tarnwell-bench-session-${process.pid}`);
  const query = REFERENCE_CAMERA === 'any' ? '' : `?size=${REFERENCE_CAMERA}`;
  const child = spawn(referenceProgram, ['--camera', server.url + query], {
    env: { ...process.env, HOME: home, XDG_DATA_HOME: `${home}/data`, XDG_CACHE_HOME: `${home}/cache`, XDG_CONFIG_HOME: `${home}/config` },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let latest = null;
  let stderr = '';
  let buffered = '';
  child.stdout.on('data', (chunk) => {
    buffered += chunk;
    const lines = buffered.split('\n');
    buffered = lines.pop();
    for (const line of lines) {
      try {
        latest = JSON.parse(line);
      } catch {
        // not ours
      }
    }
  });
  child.stderr.on('data', (d) => (stderr += d));
  try {
    const ready = Date.now() + 60000;
    while (!(latest && latest.analysed > 0)) {
      if (latest?.error) throw new Error(`reference page: ${latest.error}`);
      if (child.exitCode !== null || Date.now() > ready) throw new Error(`the reference analysed no frame:\n${stderr}`);
      await sleep(200);
    }
    if (latest.uploads !== latest.analysed) log(`  (reference: ${latest.analysed} frames analysed, ${latest.uploads} counted at WebGL)`);
    await sleep(WARMUP * 1000);
    // The page reports once a second: wait for the next report at each end of the window.
    const frames = async () => {
      const seen = latest;
      while (latest === seen) await sleep(20);
      return { count: latest.uploads, faces: latest.faces, size: latest.size };
    };
    return await measure(child.pid, frames);
  } finally {
    child.kill('SIGTERM');
    await new Promise((r) => (child.exitCode !== null ? r() : child.once('exit', r)));
    await server.close();
  }
}

// ---- rounds ------------------------------------------------------------------------------------

log(`session: ${ROUNDS} round(s), ${WARMUP} s warm-up, ${MEASURE} s measured, reference camera ${REFERENCE_CAMERA}, ` +
  `${os.cpus().length} CPUs, load average ${load()}, ${process.env.WEBKIT_SKIA_ENABLE_CPU_RENDERING === undefined ? 'painting as the programs choose' : `WEBKIT_SKIA_ENABLE_CPU_RENDERING=${process.env.WEBKIT_SKIA_ENABLE_CPU_RENDERING}`}`);
const results = { tarnwell: [], reference: [] };
for (let round_ = 1; round_ <= ROUNDS; round_++) {
  const order = round_ % 2 ? ['reference', 'tarnwell'] : ['tarnwell', 'reference'];
  for (const side of order.filter((s) => SIDES.includes(s))) {
    const r = side === 'tarnwell' ? await runApp() : await runReference();
    describe(`round ${round_} ${side}`, r);
    results[side].push(r);
  }
}

if (SIDES.length < 2) process.exit(0);
const out = { load_average: load(), warmup_s: WARMUP, measure_s: MEASURE, rounds: ROUNDS, reference_camera: REFERENCE_CAMERA };
for (const side of ['tarnwell', 'reference']) {
  const rs = results[side];
  const m = (key) => round(median(rs.map((r) => r[key])), 3);
  out[side] = {
    cpu_per_s: m('cpu_per_s'),
    rss_mib: m('rss_mib'),
    uss_mib: m('uss_mib'),
    anon_mib: m('anon_mib'),
    frames_per_s: m('frames_per_s'),
    cpu_ms_per_frame: m('cpu_ms_per_frame'),
    picture: rs.at(-1).picture,
    per_process: rs.at(-1).per_process,
  };
}
out.ratio = Object.fromEntries(
  ['cpu_per_s', 'rss_mib', 'uss_mib', 'anon_mib', 'frames_per_s', 'cpu_ms_per_frame'].map((k) => [
    k,
    out.tarnwell[k] != null && out.reference[k] ? round(out.tarnwell[k] / out.reference[k]) : null,
  ]),
);
const t = out.tarnwell;
const r = out.reference;
console.log(`processor   tarnwell ${(t.cpu_per_s * 100).toFixed(1)} %  reference ${(r.cpu_per_s * 100).toFixed(1)} %  ratio ${out.ratio.cpu_per_s}`);
console.log(`RSS         tarnwell ${t.rss_mib} MiB  reference ${r.rss_mib} MiB  ratio ${out.ratio.rss_mib}`);
console.log(`USS         tarnwell ${t.uss_mib} MiB  reference ${r.uss_mib} MiB  ratio ${out.ratio.uss_mib}`);
console.log(`frames/s    tarnwell ${t.frames_per_s}  reference ${r.frames_per_s}  ratio ${out.ratio.frames_per_s}`);
console.log(`ms / frame  tarnwell ${t.cpu_ms_per_frame}  reference ${r.cpu_ms_per_frame}  ratio ${out.ratio.cpu_ms_per_frame}`);
console.log(`(medians of ${ROUNDS} round(s); load average ${out.load_average})`);
console.log('RESULT ' + JSON.stringify(out));
process.exit(0);
