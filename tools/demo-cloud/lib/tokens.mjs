// Bearer tokens issued by the demo cloud: "tnwdemo_<kind>_<payload>.<mac>". The MAC key lives in
// the state folder, so tokens stay valid across restarts and reset, and nothing else verifies.
import crypto from 'node:crypto';

const b64u = (buf) => Buffer.from(buf).toString('base64url');

export class Tokens {
  constructor(secret) {
    this.key = Buffer.from(secret);
    this.revoked = new Set();
  }
  issue(kind, sub, extra = {}) {
    const payload = b64u(JSON.stringify({ sub, iat: Date.now(), n: crypto.randomBytes(6).toString('hex'), ...extra }));
    const body = `tnwdemo_${kind}_${payload}`;
    return `${body}.${this.mac(body)}`;
  }
  mac(body) {
    return crypto.createHmac('sha256', this.key).update(body).digest('base64url');
  }
  // The payload of a token of `kind`, or null when the token is not one we issued.
  verify(token, kind) {
    if (typeof token !== 'string' || token.length > 2048) return null;
    const dot = token.lastIndexOf('.');
    if (dot < 0) return null;
    const body = token.slice(0, dot);
    const prefix = `tnwdemo_${kind}_`;
    if (!body.startsWith(prefix)) return null;
    const given = Buffer.from(token.slice(dot + 1));
    const expected = Buffer.from(this.mac(body));
    if (given.length !== expected.length || !crypto.timingSafeEqual(given, expected)) return null;
    if (this.revoked.has(token)) return null;
    try {
      return JSON.parse(Buffer.from(body.slice(prefix.length), 'base64url').toString('utf8'));
    } catch {
      return null;
    }
  }
}

export function bearer(headers) {
  const value = headers.authorization;
  if (typeof value !== 'string') return null;
  const m = /^Bearer (.+)$/.exec(value.trim());
  return m ? m[1].trim() : null;
}
