// The control API for tests and the end-to-end suite: reset, faults per route, realtime events,
// the request log, the clock, sign-in shortcuts, the demo users' names and the release feed.
import fs from 'node:fs';
import path from 'node:path';
import { Router, HttpError, json, empty, text } from './http.mjs';

function body(req) {
  if (!req.body || typeof req.body !== 'object' || Array.isArray(req.body)) throw new HttpError(422, 'Send a JSON object.');
  return req.body;
}

export function controlRouter() {
  const r = new Router();
  r.get('/control/info', (req, ctx) =>
    json(200, {
      urls: ctx.urls,
      ports: ctx.ports,
      state_dir: ctx.config.stateDir,
      ca_certificate: ctx.ca.certPath,
      models_dir: ctx.config.modelsDir,
      realtime: { app_id: ctx.realtimeConfig.app_id, key: ctx.realtimeConfig.key, cluster: ctx.realtimeConfig.cluster, host: '127.0.0.1', port: ctx.ports.realtime },
      oauth: { client_id: ctx.oauth.client_id, redirect_uris: ctx.oauth.redirect_uris, auto_approve: ctx.oauth.autoApprove },
      slack: { client_id: ctx.slackConfig.client_id, auto_approve: ctx.slackConfig.autoApprove },
      clock: ctx.clock.describe(),
      updater: { public_key: ctx.releases.publicKey, key_id: ctx.releases.keyId, releases_dir: ctx.config.releasesDir },
    }),
  );
  r.post('/control/reset', (req, ctx) => {
    ctx.state.reset();
    ctx.faults.clear();
    ctx.log.clear();
    ctx.realtime.history = [];
    return json(200, { message: 'Reset to the fixture.' });
  });

  r.get('/control/faults', (req, ctx) => json(200, { data: ctx.faults.describe() }));
  r.post('/control/faults', (req, ctx) => {
    const specs = Array.isArray(req.body) ? req.body : [body(req)];
    const added = specs.map((spec) => ctx.faults.add(spec));
    return json(201, { data: added.map(({ match, ...rest }) => rest) });
  });
  r.delete('/control/faults', (req, ctx) => {
    ctx.faults.clear();
    return empty(204);
  });
  r.delete('/control/faults/:id', (req, ctx) => (ctx.faults.remove(Number(req.params.id)) ? empty(204) : json(404, { message: 'No such fault.' })));

  r.get('/control/requests', (req, ctx) => json(200, { data: ctx.log.list(req.query) }));
  r.delete('/control/requests', (req, ctx) => {
    ctx.log.clear();
    return empty(204);
  });

  r.post('/control/realtime/trigger', (req, ctx) => {
    const b = body(req);
    if (typeof b.channel !== 'string' || !b.channel) throw new HttpError(422, '"channel" is required (the full name, e.g. private-user.101).');
    if (typeof b.event !== 'string' || !b.event) throw new HttpError(422, '"event" is required.');
    const delivered = ctx.realtime.trigger(b.channel, b.event, b.data ?? {});
    return json(200, { delivered });
  });
  r.get('/control/realtime/connections', (req, ctx) => json(200, { data: ctx.realtime.describe() }));
  r.get('/control/realtime/events', (req, ctx) => json(200, { data: ctx.realtime.history.filter((e) => !req.query.channel || e.channel === req.query.channel) }));

  r.get('/control/clock', (req, ctx) => json(200, ctx.clock.describe()));
  r.put('/control/clock', (req, ctx) => {
    try {
      ctx.clock.set(body(req));
    } catch (e) {
      throw new HttpError(422, e.message);
    }
    ctx.state.tick();
    return json(200, ctx.clock.describe());
  });

  r.put('/control/auto-approve', (req, ctx) => {
    const b = body(req);
    if (b.account !== undefined) {
      if (b.account !== null && !ctx.state.user(b.account)) throw new HttpError(422, `No demo user ${b.account}.`);
      ctx.oauth.autoApprove = b.account === null ? null : Number(b.account);
    }
    if (b.slack !== undefined) ctx.slackConfig.autoApprove = Boolean(b.slack);
    return json(200, { account: ctx.oauth.autoApprove, slack: ctx.slackConfig.autoApprove });
  });
  r.post('/control/tokens', (req, ctx) => {
    const b = body(req);
    const user = ctx.state.user(b.user_id);
    if (!user) throw new HttpError(422, `No demo user ${b.user_id}.`);
    if (b.kind === 'slack') return json(201, { slack_token: ctx.tokens.issue('slack', ctx.slackConfig.user) });
    return json(201, { access_token: ctx.tokens.issue('access', user.id), user: ctx.state.accountUser(user) });
  });
  // A demo user's names, until the next reset: every answer that names the user (sessions,
  // participants, team tasks, rankings, the account's user record) gives the new ones.
  r.put('/control/users/:id', (req, ctx) => {
    const user = ctx.state.user(req.params.id);
    if (!user) throw new HttpError(404, `No demo user ${req.params.id}.`);
    const b = body(req);
    const names = ['name', 'given_name', 'family_name'].filter((k) => b[k] !== undefined);
    if (names.length === 0) throw new HttpError(422, 'Send "name", "given_name" or "family_name".');
    for (const k of names) if (typeof b[k] !== 'string' || !b[k].trim()) throw new HttpError(422, `"${k}" must be a text that is not blank.`);
    for (const k of names) user[k] = b[k];
    return json(200, { data: ctx.state.accountUser(user) });
  });
  r.get('/control/slack/status', (req, ctx) => json(200, { data: Object.fromEntries(ctx.slack.statuses) }));

  r.get('/control/release', (req, ctx) => json(200, { data: ctx.state.release }));
  r.put('/control/release', (req, ctx) => {
    const b = req.body;
    if (b !== null && (typeof b !== 'object' || Array.isArray(b))) throw new HttpError(422, 'Send the release object, or null for no release.');
    ctx.state.release = b && Object.keys(b).length ? b : null;
    return json(200, { data: ctx.state.release });
  });

  // Signed releases: the archive (sent as base64, or already in the releases folder) is signed with
  // the demo key and becomes the feed's release for one platform.
  r.get('/control/updater-key', (req, ctx) =>
    json(200, { public_key: ctx.releases.publicKey, key_id: ctx.releases.keyId, public_key_file: ctx.releases.publicKeyFile }),
  );
  r.post('/control/releases', (req, ctx) => {
    const b = body(req);
    if (typeof b.version !== 'string' || !/^v?\d+\.\d+\.\d+([-+][0-9A-Za-z.+-]+)?$/.test(b.version)) throw new HttpError(422, '"version" must be a version such as 1.4.0.');
    if (typeof b.file !== 'string' || !/^[A-Za-z0-9_][A-Za-z0-9._-]{0,127}$/.test(b.file)) throw new HttpError(422, '"file" must be a plain file name such as tarnwell-1.4.0.tar.gz.');
    for (const k of ['notes', 'pub_date']) if (b[k] !== undefined && b[k] !== null && typeof b[k] !== 'string') throw new HttpError(422, `"${k}" must be a text.`);
    const platform = b.platform ?? 'linux-x86_64';
    if (typeof platform !== 'string' || !/^[a-z0-9_-]{1,64}$/.test(platform)) throw new HttpError(422, '"platform" must be a name such as linux-x86_64.');
    if (b.trusted_comment !== undefined && (typeof b.trusted_comment !== 'string' || /[\r\n]/.test(b.trusted_comment))) throw new HttpError(422, '"trusted_comment" must be one line of text.');
    const full = path.join(ctx.config.releasesDir, b.file);
    if (b.archive_base64 !== undefined) {
      if (typeof b.archive_base64 !== 'string' || !/^[A-Za-z0-9+/]*={0,2}$/.test(b.archive_base64) || b.archive_base64.length % 4) throw new HttpError(422, '"archive_base64" must be base64.');
      fs.mkdirSync(ctx.config.releasesDir, { recursive: true, mode: 0o700 });
      fs.writeFileSync(full, Buffer.from(b.archive_base64, 'base64'), { mode: 0o644 });
    }
    let data;
    try {
      data = fs.readFileSync(full);
    } catch {
      throw new HttpError(422, `No file ${b.file} in the releases folder; send it as "archive_base64".`);
    }
    const signature = ctx.releases.sign(data, { legacy: b.legacy === true, trustedComment: b.trusted_comment });
    fs.writeFileSync(`${full}.minisig`, signature, { mode: 0o644 });
    const release = {
      version: b.version,
      notes: b.notes ?? null,
      pub_date: b.pub_date ?? new Date(ctx.clock.now()).toISOString(),
      platforms: { [platform]: { signature: Buffer.from(signature).toString('base64'), url: `${ctx.urls.backend}/releases/files/${encodeURIComponent(b.file)}` } },
    };
    ctx.state.release = release;
    return json(201, { data: release });
  });

  r.get('/control/ca.crt', (req, ctx) => text(200, ctx.ca.certPem, { 'Content-Type': 'application/x-pem-file' }));
  return r;
}
