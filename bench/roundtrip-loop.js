// The timed loop of the command round trip, shared by the app's run and the reference run
// (bench/roundtrip.mjs). `invoke(cmd, args)` answers a promise; every answer must be `expected`.
// eslint-disable-next-line no-unused-vars
async function roundTripLoop(invoke, calls, batch, expected) {
  for (let i = 0; i < 500; i++) await invoke('authenticate', {}); // warm-up
  // performance.now() moves in steps (1 ms in WebKitGTK pages that are not cross-origin
  // isolated), so single calls are timed in batches of `batch` back-to-back calls: a batch of 100
  // resolves 0.01 ms per call.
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
      if (answer !== expected) throw new Error('unexpected answer ' + answer);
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
    batchMeansMs: Array.from(perCall, r),
    calls: batches * batch,
    batch,
    medianMs: r(at(0.5)),
    p99Ms: r(at(0.99)),
    meanMs: r(total / (batches * batch)),
    maxBatchMeanMs: r(perCall[batches - 1]),
    singleCallsAtLeast2Ms: slowSingles,
    clockStepMs: r(step),
  };
}
