// Evaluates proxy auto-configuration scripts with a real PAC engine (pac-resolver on QuickJS).
//
// Input on stdin, one JSON object:
//   {"runs": [{"script": "<PAC text>", "queries": [{"url": "...", "host": "..."}, ...]}, ...]}
// Output on stdout, one JSON object with one entry per run, in order:
//   {"runs": [{"results": ["PROXY ...", "DIRECT", ...]} or {"error": "<message>"}, ...]}
// Every script gets a fresh VM, so an earlier FindProxyForURL can never answer for a later one.
// The caller owns the time limit: a script that loops forever blocks this process.
import { readFile } from 'node:fs/promises';
import { createRequire } from 'node:module';
import { QuickJS } from 'quickjs-wasi';
import { createPacResolver } from 'pac-resolver';

const require = createRequire(import.meta.url);

async function readStdin() {
  const chunks = [];
  for await (const chunk of process.stdin) chunks.push(chunk);
  return Buffer.concat(chunks).toString('utf8');
}

async function evaluate(wasm, run) {
  const qjs = await QuickJS.create(wasm);
  try {
    const findProxy = createPacResolver(qjs, run.script);
    const results = [];
    for (const q of run.queries) results.push(await findProxy(q.url, q.host));
    return { results };
  } catch (e) {
    return { error: String(e && e.message ? e.message : e) };
  } finally {
    if (typeof qjs.dispose === 'function') qjs.dispose();
  }
}

async function main() {
  const input = JSON.parse(await readStdin());
  // Compiled once; each run still instantiates its own VM from it.
  const wasm = await WebAssembly.compile(await readFile(require.resolve('quickjs-wasi/quickjs.wasm')));
  const runs = [];
  for (const run of input.runs) runs.push(await evaluate(wasm, run));
  process.stdout.write(JSON.stringify({ runs }));
}

main().catch((e) => {
  process.stderr.write(String(e && e.stack ? e.stack : e) + '\n');
  process.exitCode = 2;
});
