// Signed releases for the app's updater: a minisign Ed25519 key pair made at first start in the
// state folder (updater/minisign.key, unencrypted minisign secret-key format, 0600, and
// updater/minisign.pub), and minisign signatures of release archives. The public key is not a
// secret: the app is pointed at it (TARNWELL_UPDATER_PUBKEY) as base64 of the key file.
import fs from 'node:fs';
import path from 'node:path';
import crypto from 'node:crypto';
import { createOnce } from './statedir.mjs';

// ---- BLAKE2b (RFC 7693), for the secret-key file's checksum (BLAKE2b-256) --------------------
const MASK = (1n << 64n) - 1n;
const IV = [
  0x6a09e667f3bcc908n, 0xbb67ae8584caa73bn, 0x3c6ef372fe94f82bn, 0xa54ff53a5f1d36f1n,
  0x510e527fade682d1n, 0x9b05688c2b3e6c1fn, 0x1f83d9abfb41bd6bn, 0x5be0cd19137e2179n,
];
const SIGMA = [
  [0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15], [14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3],
  [11, 8, 12, 0, 5, 2, 15, 13, 10, 14, 3, 6, 7, 1, 9, 4], [7, 9, 3, 1, 13, 12, 11, 14, 2, 6, 5, 10, 4, 0, 15, 8],
  [9, 0, 5, 7, 2, 4, 10, 15, 14, 1, 11, 12, 6, 8, 3, 13], [2, 12, 6, 10, 0, 11, 8, 3, 4, 13, 7, 5, 15, 14, 1, 9],
  [12, 5, 1, 15, 14, 13, 4, 10, 0, 7, 6, 3, 9, 2, 8, 11], [13, 11, 7, 14, 12, 1, 3, 9, 5, 0, 15, 4, 8, 6, 2, 10],
  [6, 15, 14, 9, 11, 3, 0, 8, 12, 2, 13, 7, 1, 4, 10, 5], [10, 2, 8, 4, 7, 6, 1, 5, 15, 11, 9, 14, 3, 12, 13, 0],
];
const rotr = (x, n) => ((x >> n) | (x << (64n - n))) & MASK;

export function blake2b(data, outLength = 64) {
  const h = IV.slice();
  h[0] ^= 0x01010000n ^ BigInt(outLength);
  const blocks = Math.max(1, Math.ceil(data.length / 128));
  for (let b = 0; b < blocks; b++) {
    const block = Buffer.alloc(128);
    data.copy(block, 0, b * 128, Math.min(data.length, (b + 1) * 128));
    const m = Array.from({ length: 16 }, (_, i) => block.readBigUInt64LE(i * 8));
    const last = b === blocks - 1;
    const t = BigInt(last ? data.length : (b + 1) * 128);
    const v = [...h, ...IV];
    v[12] ^= t & MASK;
    v[13] ^= t >> 64n;
    if (last) v[14] ^= MASK;
    const g = (a, bb, c, d, x, y) => {
      v[a] = (v[a] + v[bb] + x) & MASK;
      v[d] = rotr(v[d] ^ v[a], 32n);
      v[c] = (v[c] + v[d]) & MASK;
      v[bb] = rotr(v[bb] ^ v[c], 24n);
      v[a] = (v[a] + v[bb] + y) & MASK;
      v[d] = rotr(v[d] ^ v[a], 16n);
      v[c] = (v[c] + v[d]) & MASK;
      v[bb] = rotr(v[bb] ^ v[c], 63n);
    };
    for (let r = 0; r < 12; r++) {
      const s = SIGMA[r % 10];
      g(0, 4, 8, 12, m[s[0]], m[s[1]]);
      g(1, 5, 9, 13, m[s[2]], m[s[3]]);
      g(2, 6, 10, 14, m[s[4]], m[s[5]]);
      g(3, 7, 11, 15, m[s[6]], m[s[7]]);
      g(0, 5, 10, 15, m[s[8]], m[s[9]]);
      g(1, 6, 11, 12, m[s[10]], m[s[11]]);
      g(2, 7, 8, 13, m[s[12]], m[s[13]]);
      g(3, 4, 9, 14, m[s[14]], m[s[15]]);
    }
    for (let i = 0; i < 8; i++) h[i] ^= v[i] ^ v[i + 8];
  }
  const out = Buffer.alloc(64);
  h.forEach((x, i) => out.writeBigUInt64LE(x, i * 8));
  return out.subarray(0, outLength);
}

// ---- the key pair -------------------------------------------------------------------------------
function makeSecretKeyFile() {
  const { privateKey } = crypto.generateKeyPairSync('ed25519');
  const jwk = privateKey.export({ format: 'jwk' });
  const seed = Buffer.from(jwk.d, 'base64url');
  const pk = Buffer.from(jwk.x, 'base64url');
  const keyId = crypto.randomBytes(8);
  const sk = Buffer.concat([seed, pk]);
  const alg = Buffer.from('Ed');
  const chk = blake2b(Buffer.concat([alg, keyId, sk]), 32);
  const struct = Buffer.concat([
    alg,
    Buffer.from([0, 0]), // no key derivation: the secret key is not encrypted
    Buffer.from('B2'),
    crypto.randomBytes(32), // salt (unused without encryption)
    Buffer.alloc(16), // opslimit, memlimit
    keyId,
    sk,
    chk,
  ]);
  return `untrusted comment: minisign secret key of the Tarnwell demo cloud\n${struct.toString('base64')}\n`;
}

function readSecretKeyFile(text) {
  const line = text.split('\n').find((l) => l && !l.startsWith('untrusted comment:'));
  const raw = Buffer.from(line || '', 'base64');
  if (raw.length !== 158 || raw.subarray(0, 2).toString() !== 'Ed' || raw[2] !== 0 || raw[3] !== 0) {
    throw new Error('updater/minisign.key is not an unencrypted minisign Ed25519 secret key');
  }
  const keyId = raw.subarray(54, 62);
  const sk = raw.subarray(62, 126);
  const chk = raw.subarray(126, 158);
  if (!blake2b(Buffer.concat([raw.subarray(0, 2), keyId, sk]), 32).equals(chk)) throw new Error('updater/minisign.key fails its checksum');
  const seed = sk.subarray(0, 32);
  const pk = sk.subarray(32, 64);
  const privateKey = crypto.createPrivateKey({ key: { kty: 'OKP', crv: 'Ed25519', d: seed.toString('base64url'), x: pk.toString('base64url') }, format: 'jwk' });
  return { keyId, pk, privateKey };
}

const keyIdText = (keyId) => Buffer.from(keyId).reverse().toString('hex').toUpperCase();

export class ReleaseSigner {
  // Loads the key pair from <stateDir>/updater, making it first when it is missing.
  static open(stateDir) {
    const dir = path.join(stateDir, 'updater');
    fs.mkdirSync(dir, { recursive: true, mode: 0o700 });
    const secret = createOnce(path.join(dir, 'minisign.key'), makeSecretKeyFile, 0o600).toString('utf8');
    const signer = new ReleaseSigner(readSecretKeyFile(secret));
    const pubPath = path.join(dir, 'minisign.pub');
    createOnce(pubPath, () => signer.publicKeyFile, 0o644);
    signer.publicKeyPath = pubPath;
    return signer;
  }

  constructor({ keyId, pk, privateKey }) {
    this.keyId = keyIdText(keyId);
    this.rawKeyId = keyId;
    this.privateKey = privateKey;
    this.publicKeyFile = `untrusted comment: minisign public key ${this.keyId}\n${Buffer.concat([Buffer.from('Ed'), keyId, pk]).toString('base64')}\n`;
    // The app's setting: the public key file as base64 (152 characters).
    this.publicKey = Buffer.from(this.publicKeyFile).toString('base64');
  }

  // The minisign signature file of `data`: prehashed ("ED", BLAKE2b-512) unless `legacy`.
  sign(data, { legacy = false, trustedComment } = {}) {
    const prehashed = !legacy;
    const message = prehashed ? crypto.createHash('blake2b512').update(data).digest() : data;
    const signature = crypto.sign(null, message, this.privateKey);
    const comment = trustedComment ?? `timestamp:${Math.floor(Date.now() / 1000)}${prehashed ? '\thashed' : ''}`;
    if (/[\r\n]/.test(comment)) throw new Error('A trusted comment is one line.');
    const global = crypto.sign(null, Buffer.concat([signature, Buffer.from(comment)]), this.privateKey);
    const line = Buffer.concat([Buffer.from(prehashed ? 'ED' : 'Ed'), this.rawKeyId, signature]).toString('base64');
    return `untrusted comment: signature from the Tarnwell demo cloud key ${this.keyId}\n${line}\ntrusted comment: ${comment}\n${global.toString('base64')}\n`;
  }
}
