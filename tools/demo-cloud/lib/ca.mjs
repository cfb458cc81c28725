// The demo certificate authority: a root made at first start in the state folder, and the
// signing of leaf certificate requests (the backend's sign-csr endpoint).
import 'reflect-metadata';
import fs from 'node:fs';
import path from 'node:path';
import crypto, { webcrypto } from 'node:crypto';
import * as x509 from '@peculiar/x509';
import { publishDir } from './statedir.mjs';
import { HttpError } from './http.mjs';

x509.cryptoProvider.set(webcrypto);

const RSA = { name: 'RSASSA-PKCS1-v1_5', hash: 'SHA-256', publicExponent: new Uint8Array([1, 0, 1]), modulusLength: 2048 };
const DAY = 24 * 3600 * 1000;
const LEAF_DAYS = 397; // browsers refuse leaf certificates valid for more than 398 days
const HOST_NAME = /^(\*\.)?[A-Za-z0-9_]([A-Za-z0-9_-]{0,62})(\.[A-Za-z0-9_]([A-Za-z0-9_-]{0,62}))*\.?$/;

function serial() {
  const bytes = crypto.randomBytes(16);
  bytes[0] &= 0x7f; // keep it positive
  if (bytes[0] === 0) bytes[0] = 0x01;
  return bytes.toString('hex');
}

function pemKey(der) {
  const b64 = Buffer.from(der).toString('base64').replace(/.{64}/g, '$&\n').replace(/\n$/, '');
  return `-----BEGIN PRIVATE KEY-----\n${b64}\n-----END PRIVATE KEY-----\n`;
}

function derFromPem(pem) {
  return Buffer.from(pem.replace(/-----[^-]+-----/g, '').replace(/\s+/g, ''), 'base64');
}

async function makeRoot(dir) {
  const keys = await webcrypto.subtle.generateKey(RSA, true, ['sign', 'verify']);
  const now = Date.now();
  const cert = await x509.X509CertificateGenerator.createSelfSigned({
    serialNumber: serial(),
    name: 'CN=Tarnwell Demo Root CA, O=Tarnwell Demo Cloud',
    notBefore: new Date(now - DAY),
    notAfter: new Date(now + 3650 * DAY),
    signingAlgorithm: RSA,
    keys,
    extensions: [
      new x509.BasicConstraintsExtension(true, 0, true),
      new x509.KeyUsagesExtension(x509.KeyUsageFlags.keyCertSign | x509.KeyUsageFlags.cRLSign, true),
      await x509.SubjectKeyIdentifierExtension.create(keys.publicKey),
    ],
  });
  const keyDer = await webcrypto.subtle.exportKey('pkcs8', keys.privateKey);
  fs.writeFileSync(path.join(dir, 'ca.key'), pemKey(keyDer), { mode: 0o600 });
  fs.writeFileSync(path.join(dir, 'ca.crt'), cert.toString('pem') + '\n', { mode: 0o644 });
}

export class DemoCa {
  // Loads the root from <stateDir>/ca, making it first when it is missing.
  static async open(stateDir) {
    const dir = path.join(stateDir, 'ca');
    if (!fs.existsSync(path.join(dir, 'ca.crt')) || !fs.existsSync(path.join(dir, 'ca.key'))) {
      const tmp = fs.mkdtempSync(path.join(stateDir, '.ca-'));
      await makeRoot(tmp);
      publishDir(tmp, dir);
    }
    const certPem = fs.readFileSync(path.join(dir, 'ca.crt'), 'utf8');
    const keyPem = fs.readFileSync(path.join(dir, 'ca.key'), 'utf8');
    const ca = new DemoCa();
    ca.dir = dir;
    ca.certPath = path.join(dir, 'ca.crt');
    ca.certPem = certPem;
    ca.cert = new x509.X509Certificate(certPem);
    ca.privateKey = await webcrypto.subtle.importKey('pkcs8', derFromPem(keyPem), RSA, false, ['sign']);
    return ca;
  }

  // Signs a PKCS #10 request. The subject is taken from the request; the alternative names are
  // the request's DNS names that are host names (others, such as paths, are left out and listed
  // in `skipped`). Answers {certificate, skipped}.
  async sign(csrPem) {
    if (typeof csrPem !== 'string' || !csrPem.includes('-----BEGIN CERTIFICATE REQUEST-----'))
      throw new HttpError(422, '"csr_pem" must be a PEM certificate request.');
    let csr;
    try {
      csr = new x509.Pkcs10CertificateRequest(csrPem);
    } catch (e) {
      throw new HttpError(422, `The certificate request cannot be read: ${e.message}`);
    }
    let valid = false;
    try {
      valid = await csr.verify();
    } catch {
      valid = false;
    }
    if (!valid) throw new HttpError(422, 'The certificate request signature does not verify.');

    const names = [];
    const skipped = [];
    const san = csr.getExtension('2.5.29.17'); // subjectAltName
    for (const entry of san ? san.names.items : []) {
      if (entry.type === 'dns' && HOST_NAME.test(entry.value) && entry.value.length <= 253) names.push(entry.value);
      else skipped.push(entry.value);
    }
    const extensions = [
      new x509.BasicConstraintsExtension(false, undefined, true),
      new x509.KeyUsagesExtension(x509.KeyUsageFlags.digitalSignature | x509.KeyUsageFlags.keyEncipherment, true),
      new x509.ExtendedKeyUsageExtension([x509.ExtendedKeyUsage.serverAuth], false),
      await x509.SubjectKeyIdentifierExtension.create(await csr.publicKey.export()),
      await x509.AuthorityKeyIdentifierExtension.create(this.cert),
    ];
    if (names.length) extensions.push(new x509.SubjectAlternativeNameExtension(names.map((value) => ({ type: 'dns', value })), false));
    const now = Date.now();
    const cert = await x509.X509CertificateGenerator.create({
      serialNumber: serial(),
      subject: csr.subjectName,
      issuer: this.cert.subjectName,
      notBefore: new Date(now - 3600 * 1000),
      notAfter: new Date(now + LEAF_DAYS * DAY),
      signingAlgorithm: RSA,
      publicKey: csr.publicKey,
      signingKey: this.privateKey,
      extensions,
    });
    return { certificate: cert.toString('pem') + '\n', skipped };
  }
}
