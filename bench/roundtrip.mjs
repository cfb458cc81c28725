// Command round trip page -> native -> page: the page calls `authenticate` (answered by the
// command bridge on the main thread) 20,000 times in a row and measures the calls with
// performance.now(), in batches of 100. Then the same loop in the reference: a bare WebKitGTK
// window whose message handler answers the same JSON text at once (bench-minimal-webview --echo),
// so the ratio is the cost of our bridge and command dispatch over WebKit's own message round
// trip. Run with bench/run.sh.
import { spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { startApp, repoRoot } from '../tests/e2e/lib/app.mjs';

const calls = Number(process.env.BENCH_CALLS || 20000);
const batch = Number(process.env.BENCH_BATCH || 100);
const rounds = Number(process.env.BENCH_ROUNDS || 3);
const loop = readFileSync(new URL('./roundtrip-loop.js', import.meta.url), 'utf8');

async function ours() {
  const app = await startApp();
  try {
    const { session } = app;
    await session.waitForPage('main');
    return await session.executeAsync(
      `${loop}
       const [calls, batch, done] = arguments;
       roundTripLoop(window.__native.invoke, calls, batch, 'Hello auth2').then(done, (e) => done({ error: String(e) }));`,
      [calls, batch],
    );
  } finally {
    await app.close();
  }
}

async function reference() {
  const dir = mkdtempSync(path.join(os.tmpdir(), 'tarnwell-bench-'));
  try {
    const page = path.join(dir, 'roundtrip.html');
    writeFileSync(
      page,
      `<!doctype html><meta charset="utf-8"><title>Reference</title><h1>Round trip reference</h1>
<script>
${loop}
const handler = window.webkit.messageHandlers.bench;
const invoke = (cmd, args) => handler.postMessage(JSON.stringify({ cmd, args })).then((reply) => {
  const answer = JSON.parse(reply);
  if (answer.ok) return answer.value;
  throw new Error(answer.error);
});
// Like the app's run, which starts once its page is up: after the load and a short settle.
window.addEventListener('load', () => setTimeout(() => roundTripLoop(invoke, ${calls}, ${batch}, 'Hello auth2').then(
  (r) => window.webkit.messageHandlers.result.postMessage(JSON.stringify(r)),
  (e) => window.webkit.messageHandlers.result.postMessage(JSON.stringify({ error: String(e) }))), 1000));
</script>`,
    );
    const binary = path.resolve(repoRoot, process.env.TARNWELL_BUILD_DIR || 'build', 'bench', 'startup', 'bench-minimal-webview');
    const child = spawn(binary, ['--echo', `file://${page}`], {
      env: { ...process.env, HOME: dir, XDG_CACHE_HOME: path.join(dir, 'cache'), XDG_DATA_HOME: path.join(dir, 'data') },
      stdio: ['ignore', 'pipe', 'inherit'],
    });
    let out = '';
    child.stdout.on('data', (d) => (out += d));
    const code = await new Promise((resolve) => child.once('exit', resolve));
    if (code !== 0) throw new Error(`bench-minimal-webview ended with ${code}`);
    return JSON.parse(out.trim().split('\n').pop());
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

// Both sides take turns (`rounds` each), so load from elsewhere falls on both alike; the median and
// p99 are taken over the batch means of all rounds of a side.
function pool(runs) {
  for (const run of runs) if (run.error) throw new Error(run.error);
  const means = runs.flatMap((run) => run.batchMeansMs).sort((a, b) => a - b);
  const at = (q) => means[Math.min(means.length - 1, Math.floor(q * means.length))];
  const calls = runs.reduce((n, run) => n + run.calls, 0);
  const r = (x) => Math.round(x * 1000) / 1000;
  return {
    calls,
    batch: runs[0].batch,
    rounds: runs.length,
    medianMs: r(at(0.5)),
    p99Ms: r(at(0.99)),
    meanMs: r(runs.reduce((t, run) => t + run.meanMs * run.calls, 0) / calls),
    roundMediansMs: runs.map((run) => run.medianMs),
    clockStepMs: Math.max(...runs.map((run) => run.clockStepMs)),
  };
}

const load = () => readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ');
const runs = { tarnwell: [], reference: [] };
for (let i = 0; i < rounds; i++) {
  runs.tarnwell.push(await ours());
  runs.reference.push(await reference());
}
const result = { tarnwell: pool(runs.tarnwell), reference: pool(runs.reference) };
result.ratio = {
  median: Math.round((result.tarnwell.medianMs / result.reference.medianMs) * 100) / 100,
  mean: Math.round((result.tarnwell.meanMs / result.reference.meanMs) * 100) / 100,
};
result.load_average = load();
console.log(JSON.stringify(result, null, 2));
console.log('RESULT ' + JSON.stringify(result));
