// Real clients against the app's distraction blocking: a local HTTPS origin that stands in for the
// web sites, the system proxy setting as the `networksetup` stand-in keeps it, the proxy
// auto-configuration script evaluated by a real PAC engine (tools/pac-eval), curl and headless
// Chromium.
//
//   const certs = makeOriginCertificates(dir, ['one.test', 'localhost']);  // test CA + leaf
//   const origin = await startOrigin(certs);                              // https://127.0.0.1:port
//   const { url } = systemProxy(app);                                      // the PAC address set
//   const [route] = await pacRoutes(url, ['https://one.test/']);           // "PROXY …" or "DIRECT"
//   curl([...]);
import { spawn, spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import https from 'node:https';
import path from 'node:path';

import { binaryPath, repoRoot } from './app.mjs';

const pacEval = path.join(repoRoot, 'tools', 'pac-eval', 'pac-eval.mjs');

function run(program, args, { env = process.env, timeout = 30000, input } = {}) {
  const out = spawnSync(program, args, { env, timeout, input, encoding: 'utf8', maxBuffer: 16 << 20 });
  if (out.error) throw new Error(`${program} ${args.join(' ')}: ${out.error.message}`);
  return out;
}

function openssl(args, cwd) {
  const out = spawnSync('openssl', args, { cwd, encoding: 'utf8', timeout: 30000 });
  if (out.error || out.status !== 0) throw new Error(`openssl ${args.join(' ')}: ${out.error?.message || out.stderr}`);
}

/**
 * A test CA and one leaf certificate for `names` (the first is the common name), made in `dir`
 * with the openssl tool. Answers the file paths and a bundle of the system roots plus the test CA
 * (for SSL_CERT_FILE of a process that should trust the origin as it trusts public sites).
 */
export function makeOriginCertificates(dir, names) {
  mkdirSync(dir, { recursive: true });
  openssl(
    [
      'req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-keyout', 'ca.key', '-out', 'ca.crt', '-days', '2',
      '-subj', '/CN=Tarnwell end-to-end origin CA',
      '-addext', 'basicConstraints=critical,CA:TRUE', '-addext', 'keyUsage=critical,keyCertSign,cRLSign',
    ],
    dir,
  );
  openssl(['req', '-newkey', 'rsa:2048', '-nodes', '-keyout', 'site.key', '-out', 'site.csr', '-subj', `/CN=${names[0]}`], dir);
  writeFileSync(
    path.join(dir, 'site.ext'),
    `subjectAltName=${names.map((n) => `DNS:${n}`).join(',')}\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\nkeyUsage=digitalSignature,keyEncipherment\n`,
  );
  openssl(['x509', '-req', '-in', 'site.csr', '-CA', 'ca.crt', '-CAkey', 'ca.key', '-CAcreateserial', '-days', '2', '-out', 'site.crt', '-extfile', 'site.ext'], dir);
  const system = '/etc/ssl/certs/ca-certificates.crt';
  const bundle = path.join(dir, 'bundle.crt');
  writeFileSync(bundle, (existsSync(system) ? readFileSync(system, 'utf8') : '') + readFileSync(path.join(dir, 'ca.crt'), 'utf8'));
  return {
    caFile: path.join(dir, 'ca.crt'),
    certFile: path.join(dir, 'site.crt'),
    keyFile: path.join(dir, 'site.key'),
    bundleFile: bundle,
  };
}

/** The page every host of the local origin answers; `marker` tells it from any block page. */
export const ORIGIN_MARKER = 'data-local-origin';

/**
 * An HTTPS server on 127.0.0.1 (ephemeral port) with the leaf of `makeOriginCertificates`; every
 * request gets a small page naming the Host it asked for. `requests` lists the hosts served.
 */
export async function startOrigin({ certFile, keyFile }) {
  const requests = [];
  const server = https.createServer({ cert: readFileSync(certFile), key: readFileSync(keyFile) }, (req, res) => {
    requests.push({ host: req.headers.host, path: req.url });
    const body = `<!doctype html><html><head><title>Local origin</title></head><body><p ${ORIGIN_MARKER}>served for ${req.headers.host}</p></body></html>`;
    res.writeHead(200, { 'content-type': 'text/html; charset=utf-8', 'content-length': Buffer.byteLength(body) });
    res.end(body);
  });
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', resolve);
  });
  return {
    port: server.address().port,
    requests,
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}

/** The system auto-proxy as the app left it in the `networksetup` stand-in: { url, enabled, text }. */
export function systemProxy(app) {
  const tool = path.join(path.dirname(binaryPath()), 'networksetup');
  const out = run(tool, ['-getautoproxyurl', 'Wi-Fi'], { env: { ...process.env, ...app.home.env } });
  if (out.status !== 0) throw new Error(`networksetup -getautoproxyurl failed: ${out.stderr}`);
  const url = /^URL: (.*)$/m.exec(out.stdout)?.[1];
  return { url: url && url !== '(null)' ? url : null, enabled: /^Enabled: Yes$/m.test(out.stdout), text: out.stdout };
}

/** Evaluates a proxy auto-configuration script for addresses: one "PROXY …; DIRECT" / "DIRECT" each. */
export function evaluatePac(script, urls) {
  const queries = urls.map((url) => ({ url, host: new URL(url).hostname }));
  const out = run(process.execPath, [pacEval], { input: JSON.stringify({ runs: [{ script, queries }] }) });
  if (out.status !== 0) throw new Error(`pac-eval failed: ${out.stderr}`);
  const [result] = JSON.parse(out.stdout).runs;
  if (result.error) throw new Error(`the proxy auto-configuration script failed: ${result.error}`);
  return result.results;
}

/** Fetches the script at `pacUrl` and evaluates it for `urls`. */
export async function pacRoutes(pacUrl, urls) {
  const res = await fetch(pacUrl);
  if (!res.ok) throw new Error(`GET ${pacUrl}: ${res.status}`);
  return evaluatePac(await res.text(), urls);
}

/** The first proxy of a PAC answer ("127.0.0.1:50000"), or null for DIRECT. */
export function firstProxy(route) {
  const first = route.split(';')[0].trim();
  if (first === 'DIRECT') return null;
  const m = /^(?:PROXY|HTTPS)\s+(\S+)$/.exec(first);
  if (!m) throw new Error(`unexpected proxy answer ${route}`);
  return m[1];
}

// Runs a program without blocking this process's event loop (the local origin answers from it).
function runAsync(program, args, { env = process.env, timeoutMs = 30000 } = {}) {
  return new Promise((resolve, reject) => {
    const child = spawn(program, args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
    let stdout = '';
    let stderr = '';
    child.stdout.on('data', (d) => (stdout += d));
    child.stderr.on('data', (d) => (stderr += d));
    const timer = setTimeout(() => child.kill('SIGKILL'), timeoutMs);
    child.once('error', (error) => {
      clearTimeout(timer);
      reject(new Error(`${program}: ${error.message}`));
    });
    child.once('exit', (code, signal) => {
      clearTimeout(timer);
      resolve({ code, signal, stdout, stderr });
    });
  });
}

const withoutProxyEnv = () => Object.fromEntries(Object.entries(process.env).filter(([k]) => !/_proxy$/i.test(k)));

/**
 * curl as a browser that follows the PAC answer `route` would: through the proxy, or directly
 * (with the host pinned to 127.0.0.1, since the names are not in any resolver). Answers
 * { status, body, verbose, exit } (status 0 when no HTTP answer came).
 */
export async function curlAs(route, url, { cacert, insecure = false, timeoutSeconds = 15 } = {}) {
  const u = new URL(url);
  const proxy = firstProxy(route);
  const args = ['-sS', '-v', '--noproxy', '', '--max-time', String(timeoutSeconds), '-o', '-', '-w', '\n%{http_code}'];
  if (proxy) args.push('-x', `http://${proxy}`);
  else args.push('--resolve', `${u.hostname}:${u.port || 443}:127.0.0.1`);
  if (cacert) args.push('--cacert', cacert);
  if (insecure) args.push('-k');
  args.push(url);
  const out = await runAsync('curl', args, { env: withoutProxyEnv(), timeoutMs: (timeoutSeconds + 5) * 1000 });
  const cut = out.stdout.lastIndexOf('\n');
  return { exit: out.code, status: Number(out.stdout.slice(cut + 1)) || 0, body: out.stdout.slice(0, cut), verbose: out.stderr };
}

/**
 * One HTTPS request through an HTTP proxy's tunnel, the way a browser makes it, with the
 * certificate chain checked against `cacert` but the host name left unchecked (the intercepting
 * proxy answers every tunnel with its blocked-sites certificate). Answers { authorized,
 * authorizationError, altNames, status, body }.
 */
export async function tunnelGet(proxy, url, { cacert, timeoutMs = 15000 }) {
  const { default: net } = await import('node:net');
  const { default: tls } = await import('node:tls');
  const u = new URL(url);
  const target = `${u.hostname}:${u.port || 443}`;
  const [proxyHost, proxyPort] = proxy.split(':');
  const work = new Promise((resolve, reject) => {
    const raw = net.connect({ host: proxyHost, port: Number(proxyPort) }, () => {
      raw.write(`CONNECT ${target} HTTP/1.1\r\nHost: ${target}\r\n\r\n`);
    });
    raw.once('error', reject);
    let head = '';
    const onData = (chunk) => {
      head += chunk.toString('latin1');
      if (!head.includes('\r\n\r\n')) return;
      raw.off('data', onData);
      if (!/^HTTP\/1\.[01] 200/.test(head)) {
        reject(new Error(`the proxy refused the tunnel: ${head.split('\r\n')[0]}`));
        return;
      }
      const secure = tls.connect({
        socket: raw,
        servername: u.hostname,
        ca: readFileSync(cacert),
        rejectUnauthorized: false,
        checkServerIdentity: () => undefined,
      });
      secure.once('error', reject);
      secure.once('secureConnect', () => {
        const altNames = (secure.getPeerCertificate().subjectaltname || '').split(', ').map((n) => n.replace(/^DNS:/, ''));
        const result = { authorized: secure.authorized, authorizationError: secure.authorizationError, altNames };
        let response = '';
        secure.on('data', (d) => (response += d.toString('utf8')));
        secure.once('end', () => {
          const [top, ...rest] = response.split('\r\n\r\n');
          resolve({ ...result, status: Number(/^HTTP\/1\.[01] (\d+)/.exec(top)?.[1] || 0), body: rest.join('\r\n\r\n') });
        });
        secure.write(`GET ${u.pathname} HTTP/1.1\r\nHost: ${u.host}\r\nConnection: close\r\n\r\n`);
      });
    };
    raw.on('data', onData);
  });
  let timer;
  const limit = new Promise((_, reject) => (timer = setTimeout(() => reject(new Error(`no answer for ${url} through ${proxy}`)), timeoutMs)));
  try {
    return await Promise.race([work, limit]);
  } finally {
    clearTimeout(timer);
  }
}

/** Whether something accepts TCP connections on 127.0.0.1:port. */
export async function listening(port) {
  const net = await import('node:net');
  return new Promise((resolve) => {
    const socket = net.connect({ host: '127.0.0.1', port });
    socket.once('connect', () => {
      socket.destroy();
      resolve(true);
    });
    socket.once('error', () => resolve(false));
  });
}

// ---- headless Chromium ----

function which(program) {
  for (const dir of (process.env.PATH || '').split(':')) {
    if (dir && existsSync(path.join(dir, program))) return path.join(dir, program);
  }
  return null;
}

// apt-get needs the package mirror, which a private network namespace (tests/e2e/run.sh) does
// not reach: there the attempt fails at once and the caller skips.
function aptInstall(packages) {
  const env = { ...process.env, DEBIAN_FRONTEND: 'noninteractive' };
  const out = spawnSync('apt-get', ['install', '-y', '-qq', '--no-install-recommends', ...packages], { env, encoding: 'utf8', timeout: 600000 });
  if (out.status === 0) return null;
  const text = (out.error?.message || out.stderr || `exit ${out.status}`).trim().split('\n');
  return text.find((line) => /^E: /.test(line)) || text.at(-1);
}

/**
 * The Chromium program, installed with apt-get (Debian package `chromium`) when it is missing and
 * we are root; answers { program } or { skip: reason }.
 */
export function findChromium() {
  const found = which('chromium');
  if (found) return { program: found };
  if (process.getuid?.() !== 0 || !which('apt-get')) return { skip: 'chromium is not installed (apt-get install chromium)' };
  const failure = aptInstall(['chromium']);
  const program = which('chromium');
  return program ? { program } : { skip: `chromium is not installed and could not be installed: ${failure}` };
}

/** A home whose NSS database (the one Chromium reads on Linux) trusts the given roots for TLS. */
export function chromiumHome(dir, roots) {
  const db = path.join(dir, '.pki', 'nssdb');
  mkdirSync(db, { recursive: true });
  const made = run('certutil', ['-N', '-d', `sql:${db}`, '--empty-password']);
  if (made.status !== 0) throw new Error(`certutil -N: ${made.stderr}`);
  roots.forEach((root, i) => {
    const added = run('certutil', ['-A', '-d', `sql:${db}`, '-n', `root-${i}`, '-t', 'C,,', '-a', '-i', root]);
    if (added.status !== 0) throw new Error(`certutil -A ${root}: ${added.stderr}`);
  });
  return dir;
}

/**
 * The document headless Chromium shows for `url` with the proxy auto-configuration script at
 * `pacUrl` (names under .test go to 127.0.0.1 when it connects directly).
 */
export async function chromiumDump(program, { home, pacUrl, url, timeoutMs = 45000, extra = [] }) {
  const profile = path.join(home, `profile-${Date.now()}`);
  const args = [
    '--headless=new', '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-extensions',
    '--disable-background-networking', '--disable-component-update', '--disable-sync', '--metrics-recording-only',
    `--user-data-dir=${profile}`,
    pacUrl ? `--proxy-pac-url=${pacUrl}` : '--no-proxy-server',
    '--host-resolver-rules=MAP *.test 127.0.0.1',
    '--virtual-time-budget=5000',
    ...extra,
    '--dump-dom', url,
  ];
  const out = await runAsync(program, args, { env: { ...withoutProxyEnv(), HOME: home }, timeoutMs });
  return { dom: out.stdout, log: out.stderr, code: out.code, signal: out.signal };
}
