// HTTP plumbing shared by every service of the demo cloud: a small router, body parsing,
// response helpers, the request log and fault injection.
import http from 'node:http';
import { once } from 'node:events';
import { Readable } from 'node:stream';
import Busboy from 'busboy';

export const MAX_BODY_BYTES = 12 * 1024 * 1024;

export class HttpError extends Error {
  constructor(status, message, extra = {}) {
    super(message);
    this.status = status;
    this.extra = extra;
  }
}

// ---- responses -------------------------------------------------------------------------------

export function json(status, value, headers = {}) {
  return { status, headers: { 'Content-Type': 'application/json', ...headers }, body: Buffer.from(JSON.stringify(value)) };
}

export function html(status, text, headers = {}) {
  return { status, headers: { 'Content-Type': 'text/html; charset=utf-8', ...headers }, body: Buffer.from(text) };
}

export function text(status, value, headers = {}) {
  return { status, headers: { 'Content-Type': 'text/plain; charset=utf-8', ...headers }, body: Buffer.from(value) };
}

export function empty(status = 204, headers = {}) {
  return { status, headers, body: Buffer.alloc(0) };
}

export function redirect(location, status = 302) {
  return { status, headers: { Location: location, 'Content-Type': 'text/plain; charset=utf-8' }, body: Buffer.from(`Redirecting to ${location}`) };
}

// A file or generated stream with a known size.
export function stream(status, readable, size, headers = {}) {
  return { status, headers: { 'Content-Type': 'application/octet-stream', ...headers }, stream: readable, size };
}

export function escapeHtml(value) {
  return String(value).replace(/[&<>"']/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' })[c]);
}

// ---- router ----------------------------------------------------------------------------------

// Turns "/api/v1/sessions/:id/tasks" into a matcher; ":name" takes one path segment,
// a trailing "*" takes the rest of the path.
export function compilePattern(pattern) {
  const names = [];
  const source = pattern
    .split('/')
    .map((segment) => {
      if (segment === '*') {
        names.push('rest');
        return '(.*)';
      }
      if (segment.startsWith(':')) {
        names.push(segment.slice(1));
        return '([^/]+)';
      }
      return segment.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
    })
    .join('/');
  const regex = new RegExp(`^${source}$`);
  return (path) => {
    const m = regex.exec(path);
    if (!m) return null;
    const params = {};
    names.forEach((name, i) => {
      try {
        params[name] = decodeURIComponent(m[i + 1]);
      } catch {
        params[name] = m[i + 1];
      }
    });
    return params;
  };
}

export class Router {
  constructor() {
    this.routes = [];
  }
  add(method, pattern, handler, options = {}) {
    this.routes.push({ method, pattern, match: compilePattern(pattern), handler, options });
    return this;
  }
  get(p, h, o) { return this.add('GET', p, h, o); }
  post(p, h, o) { return this.add('POST', p, h, o); }
  put(p, h, o) { return this.add('PUT', p, h, o); }
  delete(p, h, o) { return this.add('DELETE', p, h, o); }

  find(method, path) {
    let pathMatched = false;
    for (const route of this.routes) {
      const params = route.match(path);
      if (!params) continue;
      pathMatched = true;
      if (route.method === method || (method === 'HEAD' && route.method === 'GET')) return { route, params };
    }
    return { pathMatched };
  }
}

// ---- request bodies --------------------------------------------------------------------------

async function readRaw(req) {
  const chunks = [];
  let total = 0;
  for await (const chunk of req) {
    total += chunk.length;
    if (total > MAX_BODY_BYTES) throw new HttpError(413, 'The request body is too large.');
    chunks.push(chunk);
  }
  return Buffer.concat(chunks);
}

function parseMultipart(req, raw) {
  return new Promise((resolve, reject) => {
    const fields = {};
    const files = [];
    let bb;
    try {
      bb = Busboy({ headers: req.headers, limits: { fileSize: MAX_BODY_BYTES, files: 20, fields: 100 } });
    } catch (e) {
      reject(new HttpError(400, `Malformed multipart body: ${e.message}`));
      return;
    }
    bb.on('field', (name, value) => {
      fields[name] = value;
    });
    bb.on('file', (name, file, info) => {
      const parts = [];
      file.on('data', (d) => parts.push(d));
      file.on('end', () => files.push({ field: name, filename: info.filename, mimeType: info.mimeType, data: Buffer.concat(parts) }));
    });
    bb.on('error', (e) => reject(new HttpError(400, `Malformed multipart body: ${e.message}`)));
    bb.on('close', () => resolve({ fields, files }));
    Readable.from([raw]).pipe(bb);
  });
}

// Reads and parses the body by its content type. Keeps the raw bytes for the request log.
export async function readBody(req) {
  const raw = await readRaw(req);
  const type = String(req.headers['content-type'] || '').toLowerCase();
  if (raw.length === 0) return { raw, kind: 'empty', value: null };
  if (type.startsWith('multipart/form-data')) {
    const { fields, files } = await parseMultipart(req, raw);
    return { raw, kind: 'multipart', value: fields, files };
  }
  if (type.startsWith('application/x-www-form-urlencoded')) {
    return { raw, kind: 'form', value: Object.fromEntries(new URLSearchParams(raw.toString('utf8'))) };
  }
  const textValue = raw.toString('utf8');
  try {
    return { raw, kind: 'json', value: JSON.parse(textValue) };
  } catch {
    if (type.includes('json')) throw new HttpError(400, 'The request body is not valid JSON.');
    return { raw, kind: 'text', value: textValue };
  }
}

// ---- request log -----------------------------------------------------------------------------

const SECRET_KEYS = new Set(['client_secret', 'access_token', 'refresh_token', 'slack_token', 'token', 'password', 'secret', 'auth']);

export function redact(value) {
  if (Array.isArray(value)) return value.map(redact);
  if (value && typeof value === 'object') {
    const out = {};
    for (const [k, v] of Object.entries(value)) out[k] = SECRET_KEYS.has(k) ? '[redacted]' : redact(v);
    return out;
  }
  return value;
}

export class RequestLog {
  constructor(limit = 2000) {
    this.limit = limit;
    this.entries = [];
    this.seq = 0;
  }
  add(entry) {
    entry.seq = ++this.seq;
    this.entries.push(entry);
    if (this.entries.length > this.limit) this.entries.splice(0, this.entries.length - this.limit);
    return entry;
  }
  clear() {
    this.entries = [];
  }
  list(filter = {}) {
    return this.entries.filter(
      (e) =>
        (!filter.service || e.service === filter.service) &&
        (!filter.method || e.method === String(filter.method).toUpperCase()) &&
        (!filter.path || e.path === filter.path || (filter.path.includes(':') || filter.path.includes('*') ? compilePattern(filter.path)(e.path) : false)) &&
        (!filter.since || e.seq > Number(filter.since)),
    );
  }
}

// ---- faults ----------------------------------------------------------------------------------

const FAULT_KEYS = new Set(['service', 'method', 'path', 'status', 'body', 'headers', 'delay_ms', 'drop', 'no_content_length', 'times']);

export class Faults {
  constructor() {
    this.list = [];
    this.nextId = 1;
  }
  add(spec) {
    if (!spec || typeof spec !== 'object' || Array.isArray(spec)) throw new HttpError(422, 'A fault is a JSON object.');
    for (const key of Object.keys(spec)) if (!FAULT_KEYS.has(key)) throw new HttpError(422, `Unknown fault field "${key}".`);
    if (typeof spec.path !== 'string' || !spec.path.startsWith('/')) throw new HttpError(422, 'A fault needs a "path" beginning with "/".');
    if (spec.status !== undefined && !(Number.isInteger(spec.status) && spec.status >= 100 && spec.status <= 599))
      throw new HttpError(422, '"status" must be a whole number from 100 to 599.');
    if (spec.delay_ms !== undefined && !(Number.isInteger(spec.delay_ms) && spec.delay_ms >= 0 && spec.delay_ms <= 600000))
      throw new HttpError(422, '"delay_ms" must be a whole number from 0 to 600000.');
    if (spec.times !== undefined && !(Number.isInteger(spec.times) && spec.times >= 1)) throw new HttpError(422, '"times" must be a whole number of at least 1.');
    if (spec.headers !== undefined && (typeof spec.headers !== 'object' || Array.isArray(spec.headers) || spec.headers === null))
      throw new HttpError(422, '"headers" must be an object of texts.');
    for (const [k, v] of Object.entries(spec.headers || {})) {
      if (typeof v !== 'string' || /[\r\n\0]/.test(k + v)) throw new HttpError(422, 'Fault headers must be single-line texts.');
    }
    const fault = {
      id: this.nextId++,
      service: spec.service ?? null,
      method: spec.method ? String(spec.method).toUpperCase() : null,
      path: spec.path,
      status: spec.status ?? null,
      body: spec.body ?? null,
      headers: spec.headers ?? {},
      delay_ms: spec.delay_ms ?? 0,
      drop: Boolean(spec.drop),
      no_content_length: Boolean(spec.no_content_length),
      times: spec.times ?? null,
      hits: 0,
    };
    fault.match = compilePattern(fault.path);
    this.list.push(fault);
    return fault;
  }
  remove(id) {
    const before = this.list.length;
    this.list = this.list.filter((f) => f.id !== id);
    return this.list.length !== before;
  }
  clear() {
    this.list = [];
  }
  // The first fault that matches the request, counted as used.
  take(service, method, path) {
    const fault = this.list.find(
      (f) => (!f.service || f.service === service) && (!f.method || f.method === method) && f.match(path) && (f.times === null || f.hits < f.times),
    );
    if (!fault) return null;
    fault.hits += 1;
    return fault;
  }
  describe() {
    return this.list.map(({ match, ...rest }) => rest);
  }
}

export function faultResponse(fault) {
  const body = fault.body;
  if (body === null || body === undefined) return { ...empty(fault.status), headers: { ...fault.headers } };
  if (typeof body === 'string') return { ...text(fault.status, body), headers: { 'Content-Type': 'text/plain; charset=utf-8', ...fault.headers } };
  return { ...json(fault.status, body), headers: { 'Content-Type': 'application/json', ...fault.headers } };
}

// ---- sending ---------------------------------------------------------------------------------

// Writes a response head and body straight to the socket with no Content-Length and no chunked
// framing: the end of the body is the end of the connection.
async function sendWithoutLength(req, res, response) {
  const socket = req.socket;
  res.detachSocket?.(socket);
  const statusText = http.STATUS_CODES[response.status] || 'Unknown';
  const lines = [`HTTP/1.1 ${response.status} ${statusText}`];
  for (const [k, v] of Object.entries(response.headers || {})) if (k.toLowerCase() !== 'content-length') lines.push(`${k}: ${v}`);
  lines.push('Connection: close', '', '');
  socket.write(lines.join('\r\n'));
  if (response.stream) {
    for await (const chunk of response.stream) {
      if (!socket.write(chunk)) await once(socket, 'drain');
    }
  } else if (req.method !== 'HEAD') {
    socket.write(response.body);
  }
  socket.end();
}

export async function send(req, res, response, { noContentLength = false } = {}) {
  if (noContentLength) return sendWithoutLength(req, res, response);
  const headers = { ...response.headers };
  if (response.stream) {
    if (response.size !== undefined && response.size !== null) headers['Content-Length'] = String(response.size);
    res.writeHead(response.status, headers);
    if (req.method === 'HEAD') {
      response.stream.destroy?.();
      res.end();
      return;
    }
    for await (const chunk of response.stream) {
      if (!res.write(chunk)) await once(res, 'drain');
    }
    res.end();
    return;
  }
  headers['Content-Length'] = String(response.body.length);
  res.writeHead(response.status, headers);
  res.end(req.method === 'HEAD' ? undefined : response.body);
}

// ---- server ----------------------------------------------------------------------------------

// Fault delays never keep the process alive on their own.
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms).unref());

// Builds a Node HTTP server for one service. `ctx` carries the shared faults, log and logger.
const LOOPBACK_HOST = /^(127\.0\.0\.1|localhost|\[::1\])(:\d{1,5})?$/i;
const CORS_HEADERS = {
  'Access-Control-Allow-Methods': 'GET, POST, PUT, PATCH, DELETE, OPTIONS',
  'Access-Control-Allow-Headers': 'Authorization, Content-Type, Accept, Organizationuuid, X-Requested-With',
  'Access-Control-Max-Age': '600',
};

// Requests that never reach a route: a Host that is not a loopback name (a page that rebinds its
// own name to 127.0.0.1), browser requests to the control API, and CORS preflights.
function guard(req, options) {
  const host = req.headers.host;
  if (host !== undefined && !LOOPBACK_HOST.test(host)) return json(421, { message: 'This demo server answers only to 127.0.0.1 and localhost.' });
  if (options.refuseBrowsers && (req.headers.origin !== undefined || req.headers['sec-fetch-site'] !== undefined))
    return json(403, { message: 'The control API does not take requests from web pages.' });
  if (options.cors && req.method === 'OPTIONS' && req.headers['access-control-request-method']) return empty(204, corsHeaders(req));
  return null;
}

function corsHeaders(req) {
  return req.headers.origin ? { 'Access-Control-Allow-Origin': req.headers.origin, Vary: 'Origin', ...CORS_HEADERS } : {};
}

// options: {cors: answer cross-origin page requests (backend, OKR), refuseBrowsers: refuse any
// request a web page sent (control)}.
export function createServiceServer(name, router, ctx, options = {}) {
  const server = http.createServer(async (req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    const early = guard(req, options);
    if (early) {
      req.resume();
      await send(req, res, early).catch(() => req.socket.destroy());
      return;
    }
    const entry = {
      time: ctx.clock.now().toISOString(),
      service: name,
      method: req.method,
      path: url.pathname,
      query: redact(Object.fromEntries(url.searchParams)),
      headers: redact(pickHeaders(req.headers)),
      body: null,
      status: null,
    };
    if (name !== 'control') ctx.log.add(entry);
    let response;
    let fault = null;
    try {
      let body;
      try {
        body = await readBody(req);
      } catch (e) {
        if (e instanceof HttpError) body = { kind: 'error', error: e };
        else throw e;
      }
      entry.body = logBody(body);
      fault = name === 'control' ? null : ctx.faults.take(name, req.method, url.pathname);
      if (fault) entry.fault = fault.id;
      if (fault && fault.delay_ms) await sleep(fault.delay_ms);
      if (fault && fault.drop) {
        entry.status = 'dropped';
        req.socket.destroy();
        return;
      }
      if (fault && fault.status !== null) {
        response = faultResponse(fault);
      } else if (body.kind === 'error') {
        response = json(body.error.status, { message: body.error.message });
      } else {
        response = await dispatch(router, req, url, body, ctx);
        if (fault && Object.keys(fault.headers).length) response.headers = { ...response.headers, ...fault.headers };
      }
    } catch (e) {
      if (e instanceof HttpError) response = json(e.status, { message: e.message, ...e.extra });
      else {
        ctx.logger.error(`${name} ${req.method} ${url.pathname}: ${e.stack || e}`);
        response = json(500, { message: 'Internal demo server error.' });
      }
    }
    entry.status = response.status;
    if (options.cors) response.headers = { ...response.headers, ...corsHeaders(req) };
    try {
      await send(req, res, response, { noContentLength: Boolean(fault && fault.no_content_length) });
    } catch (e) {
      entry.status = `failed: ${e.message}`;
      req.socket.destroy();
    }
    ctx.logger.request(name, req.method, url.pathname, entry.status);
  });
  return server;
}

function pickHeaders(headers) {
  const out = {};
  for (const [k, v] of Object.entries(headers)) {
    if (k === 'authorization') out[k] = /^bearer\s/i.test(String(v)) ? 'Bearer [redacted]' : '[redacted]';
    else if (k === 'cookie') out[k] = '[redacted]';
    else out[k] = v;
  }
  return out;
}

function logBody(body) {
  switch (body.kind) {
    case 'json':
    case 'form':
      return redact(body.value);
    case 'multipart':
      return { fields: redact(body.value), files: body.files.map((f) => ({ field: f.field, filename: f.filename, type: f.mimeType, bytes: f.data.length })) };
    case 'text':
      return body.value.length > 4096 ? `${body.value.slice(0, 4096)}…` : body.value;
    case 'error':
      return { error: body.error.message };
    default:
      return null;
  }
}

async function dispatch(router, req, url, body, ctx) {
  const { route, params, pathMatched } = router.find(req.method, url.pathname);
  if (!route) {
    if (pathMatched) return json(405, { message: `Method ${req.method} is not allowed here.` });
    return json(404, { message: `No route for ${req.method} ${url.pathname}.` });
  }
  const request = {
    method: req.method,
    path: url.pathname,
    url,
    query: Object.fromEntries(url.searchParams),
    searchParams: url.searchParams,
    headers: req.headers,
    params,
    body: body.value ?? {},
    bodyKind: body.kind,
    files: body.files || [],
    raw: body.raw,
  };
  return route.handler(request, ctx);
}
