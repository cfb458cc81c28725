// Model files made on their first download with the configured generator (a stand-in script here
// that records its calls and writes what tarnwell-model-gen would).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { startCloud, privateDir } from '../test-support/helpers.mjs';

const fixture = JSON.parse(fs.readFileSync(new URL('../fixtures/demo.json', import.meta.url), 'utf8'));
const TINY = fixture.models.find((m) => m.id === 1);

// A generator stand-in: appends its arguments to calls.jsonl, waits a little (so that requests
// overlap), then writes "GGUF" and the text to --out, or fails when FAIL is in its folder.
function fakeGenerator() {
  const dir = privateDir();
  const file = path.join(dir, 'gen.mjs');
  fs.writeFileSync(
    file,
    `#!${process.execPath}
import fs from 'node:fs';
import path from 'node:path';
const here = path.dirname(new URL(import.meta.url).pathname);
const args = process.argv.slice(2);
fs.appendFileSync(path.join(here, 'calls.jsonl'), JSON.stringify(args) + '\\n');
await new Promise((r) => setTimeout(r, 200));
if (fs.existsSync(path.join(here, 'FAIL'))) { process.stderr.write('no vocabulary\\n'); process.exit(1); }
fs.writeFileSync(args[args.indexOf('--out') + 1], 'GGUF' + args[args.indexOf('--text') + 1]);
`,
  );
  fs.chmodSync(file, 0o755);
  const calls = () => (fs.existsSync(path.join(dir, 'calls.jsonl')) ? fs.readFileSync(path.join(dir, 'calls.jsonl'), 'utf8').trim().split('\n').map((l) => JSON.parse(l)) : []);
  return { file, dir, calls };
}

async function lookup(cloud, id) {
  const token = await cloud.tokenFor(101);
  return (await cloud.call('backend', 'POST', `/api/v1/models/${id}`, { token })).json.data;
}

test('the first download makes the model and its tokenizer once; later ones are served from the folder', async () => {
  const gen = fakeGenerator();
  const modelsDir = path.join(privateDir(), 'models');
  const cloud = await startCloud(['--models-dir', modelsDir, '--model-gen', gen.file]);
  try {
    const { url, tokenizer } = await lookup(cloud, 1);
    // The app asks for the tokenizer first; two overlapping requests share one generator run.
    const [a, b] = await Promise.all([fetch(tokenizer), fetch(url)]);
    assert.equal(a.status, 200);
    assert.equal(a.headers.get('content-type'), 'application/json');
    assert.ok(JSON.parse(await a.text()));
    assert.equal(b.status, 200);
    assert.equal(await b.text(), `GGUF${TINY.generate.text}`);
    assert.equal(b.headers.get('content-length'), String(4 + Buffer.byteLength(TINY.generate.text)));
    assert.deepEqual(gen.calls(), [['script', '--out', path.join(modelsDir, TINY.filename), '--text', TINY.generate.text]]);

    assert.equal((await fetch(url)).status, 200);
    assert.equal(gen.calls().length, 1, 'made once');
    assert.deepEqual(fs.readdirSync(path.join(modelsDir, 'tarnwell-tiny')).sort(), ['tarnwell-tiny.gguf', 'tokenizer.json']);
  } finally {
    await cloud.close();
  }
});

test('a failing generator answers 500 and leaves no files; files already there are never remade', async () => {
  const gen = fakeGenerator();
  fs.writeFileSync(path.join(gen.dir, 'FAIL'), '');
  const modelsDir = path.join(privateDir(), 'models');
  fs.mkdirSync(path.join(modelsDir, 'tarnwell-script'), { recursive: true });
  fs.writeFileSync(path.join(modelsDir, 'tarnwell-script', 'tarnwell-script.gguf'), 'GGUF own');
  fs.writeFileSync(path.join(modelsDir, 'tarnwell-script', 'tokenizer.json'), '{}');
  const cloud = await startCloud(['--models-dir', modelsDir, '--model-gen', gen.file]);
  try {
    const tiny = await lookup(cloud, 1);
    assert.equal((await fetch(tiny.tokenizer)).status, 500);
    assert.equal(fs.existsSync(path.join(modelsDir, 'tarnwell-tiny', 'tokenizer.json')), false);
    assert.equal(fs.existsSync(path.join(modelsDir, TINY.filename)), false);
    assert.ok(cloud.logLines.some((l) => l.includes('could not make tarnwell-tiny/tarnwell-tiny.gguf') && l.includes('no vocabulary')));

    const script = await lookup(cloud, 2);
    assert.equal(await (await fetch(script.url)).text(), 'GGUF own');
    assert.equal(gen.calls().length, 1, 'only the missing model was tried');
  } finally {
    await cloud.close();
  }
});

test('without a generator a missing model file stays 404', async () => {
  const cloud = await startCloud(['--models-dir', path.join(privateDir(), 'models')]);
  try {
    const { url, tokenizer } = await lookup(cloud, 1);
    assert.equal((await fetch(url)).status, 404);
    assert.equal((await fetch(tokenizer)).status, 404);
  } finally {
    await cloud.close();
  }
});
