// The catalogue's model files. A catalogue entry with `generate` ({kind: "script", text}) is made
// on its first download with tarnwell-model-gen (tools/model-gen) when the files are missing and a
// generator is configured (--model-gen): a next-token script model that answers exactly `text`,
// and a small tokenizer.json beside it. Made files stay in the models folder for later runs.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

export class ModelFiles {
  constructor(dir, generator, logger) {
    this.dir = dir;
    this.generator = generator;
    this.logger = logger;
    this.making = new Map(); // folder -> promise, so that one folder is made once at a time
  }

  /** Makes the folder of `model` unless its files are there; resolves once they are. */
  ensure(model) {
    const folder = model.filename.split('/')[0];
    const spec = model.generate;
    if (!this.generator || !spec || spec.kind !== 'script' || typeof spec.text !== 'string') return Promise.resolve();
    const modelFile = path.join(this.dir, model.filename);
    const tokenizer = path.join(this.dir, folder, 'tokenizer.json');
    if (fs.existsSync(modelFile) && fs.existsSync(tokenizer)) return Promise.resolve();
    let pending = this.making.get(folder);
    if (!pending) {
      pending = this.#make(modelFile, tokenizer, spec.text).finally(() => this.making.delete(folder));
      this.making.set(folder, pending);
    }
    return pending;
  }

  async #make(modelFile, tokenizer, text) {
    fs.mkdirSync(path.dirname(modelFile), { recursive: true });
    if (!fs.existsSync(modelFile)) {
      // The generator writes its output atomically (a temporary file, then a rename).
      await new Promise((resolve, reject) => {
        const child = spawn(this.generator, ['script', '--out', modelFile, '--text', text], { stdio: ['ignore', 'ignore', 'pipe'] });
        let stderr = '';
        child.stderr.on('data', (d) => (stderr = (stderr + d).slice(-2000)));
        child.on('error', reject);
        child.on('exit', (code, signal) =>
          code === 0 ? resolve() : reject(new Error(`${path.basename(this.generator)} ended with ${signal || `exit ${code}`}: ${stderr.trim().split('\n').at(-1) || ''}`)),
        );
      });
      this.logger.info(`models: made ${path.relative(this.dir, modelFile)}`);
    }
    const tmp = `${tokenizer}.tmp-${process.pid}`;
    fs.writeFileSync(tmp, `${JSON.stringify({ version: '1.0', note: 'The model file carries its own vocabulary.' })}\n`);
    fs.renameSync(tmp, tokenizer);
  }
}
