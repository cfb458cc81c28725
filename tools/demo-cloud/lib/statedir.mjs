// The state folder: private (0700) files that survive restarts — the token signing secret and
// the demo certificate authority. Nothing in it is ever committed.
import fs from 'node:fs';
import path from 'node:path';
import crypto from 'node:crypto';

export function ensureStateDir(dir) {
  if (dir.includes('\0')) throw new Error('The state folder path holds a NUL character.');
  fs.mkdirSync(dir, { recursive: true, mode: 0o700 });
  const st = fs.statSync(dir);
  if (!st.isDirectory()) throw new Error(`${dir} is not a folder.`);
  if ((st.mode & 0o077) !== 0) fs.chmodSync(dir, 0o700);
  return dir;
}

// Creates `file` with `content` only when it does not exist yet, atomically: a concurrent
// starter either wins or reads the winner's file. Answers the file's content.
export function createOnce(file, makeContent, mode = 0o600) {
  try {
    return fs.readFileSync(file);
  } catch (e) {
    if (e.code !== 'ENOENT') throw e;
  }
  const tmp = `${file}.${process.pid}.${crypto.randomBytes(6).toString('hex')}.tmp`;
  fs.writeFileSync(tmp, makeContent(), { mode, flag: 'wx' });
  try {
    fs.linkSync(tmp, file);
  } catch (e) {
    if (e.code !== 'EEXIST') throw e;
  } finally {
    fs.rmSync(tmp, { force: true });
  }
  return fs.readFileSync(file);
}

// Moves a freshly written folder into place unless another starter got there first.
export function publishDir(tmpDir, finalDir) {
  try {
    fs.renameSync(tmpDir, finalDir);
    return true;
  } catch (e) {
    fs.rmSync(tmpDir, { recursive: true, force: true });
    if (e.code === 'ENOTEMPTY' || e.code === 'EEXIST') return false;
    throw e;
  }
}

export function tokenSecret(stateDir) {
  return createOnce(path.join(stateDir, 'token-secret'), () => crypto.randomBytes(32).toString('hex'));
}
