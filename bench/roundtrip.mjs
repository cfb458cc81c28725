// Command round trip page -> native -> page: the page calls `authenticate` (answered by the
// command bridge on the main thread) 10,000 times in a row and measures each call with
// performance.now(). Run with bench/run.sh.
import { startApp } from '../tests/e2e/lib/app.mjs';

const calls = Number(process.env.BENCH_CALLS || 10000);
const app = await startApp();
try {
  const { session } = app;
  await session.waitForPage('main');
  const result = await session.executeAsync(
    `const [calls, batch, done] = arguments;
     (async () => {
       const invoke = window.__native.invoke;
       for (let i = 0; i < 500; i++) await invoke('authenticate', {});   // warm-up
       // performance.now() moves in steps (1 ms in WebKitGTK pages that are not cross-origin
       // isolated), so single calls are timed in batches of \`batch\` back-to-back calls.
       const batches = Math.floor(calls / batch);
       const perCall = new Float64Array(batches);
       let slowSingles = 0;
       const started = performance.now();
       for (let b = 0; b < batches; b++) {
         const t0 = performance.now();
         for (let i = 0; i < batch; i++) {
           const c0 = performance.now();
           const answer = await invoke('authenticate', {});
           if (performance.now() - c0 >= 2) slowSingles++;
           if (answer !== 'Hello auth2') throw new Error('unexpected answer ' + answer);
         }
         perCall[b] = (performance.now() - t0) / batch;
       }
       const total = performance.now() - started;
       perCall.sort();
       const at = (q) => perCall[Math.min(batches - 1, Math.floor(q * batches))];
       let step = Infinity;
       for (let i = 0; i < 200; i++) {
         const a = performance.now();
         let c = a;
         while (c === a) c = performance.now();
         step = Math.min(step, c - a);
       }
       const r = (x) => Math.round(x * 1000) / 1000;
       return {
         calls: batches * batch,
         batch,
         medianMs: r(at(0.5)),
         p99Ms: r(at(0.99)),
         meanMs: r(total / (batches * batch)),
         maxBatchMeanMs: r(perCall[batches - 1]),
         singleCallsAtLeast2Ms: slowSingles,
         clockStepMs: r(step),
       };
     })().then(done, (e) => done({ error: String(e) }));`,
    [calls, Number(process.env.BENCH_BATCH || 10)],
  );
  console.log(JSON.stringify(result, null, 2));
} finally {
  await app.close();
}
