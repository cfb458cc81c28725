// Evaluates a proxy auto-configuration script with a real PAC engine (pac-resolver on QuickJS).
//
// Input on stdin, one JSON object: {"script": "<PAC text>", "queries": [{"url": "...", "host": "..."}]}
// Output on stdout, one JSON object: {"results": ["PROXY ...", "DIRECT", ...]} in query order.
// A script that fails to compile or throws gives {"error": "<message>"} and exit status 2.
// Every script gets a fresh VM, so an earlier FindProxyForURL can never answer for a later one.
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

async function main() {
  const input = JSON.parse(await readStdin());
  const wasm = await readFile(require.resolve('quickjs-wasi/quickjs.wasm'));
  const qjs = await QuickJS.create({ wasm });
  try {
    const findProxy = createPacResolver(qjs, input.script);
    const results = [];
    for (const q of input.queries) {
      results.push(await findProxy(q.url, q.host));
    }
    process.stdout.write(JSON.stringify({ results }));
  } finally {
    if (typeof qjs.dispose === 'function') qjs.dispose();
  }
}

main().catch((e) => {
  process.stdout.write(JSON.stringify({ error: String(e && e.message ? e.message : e) }));
  process.exitCode = 2;
});
