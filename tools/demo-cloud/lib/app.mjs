// Wires the services together and starts them on 127.0.0.1.
import fs from 'node:fs';
import { Clock } from './clock.mjs';
import { ensureStateDir, tokenSecret } from './statedir.mjs';
import { Tokens } from './tokens.mjs';
import { DemoCa } from './ca.mjs';
import { ReleaseSigner } from './releases.mjs';
import { DemoState } from './state.mjs';
import { RealtimeServer } from './realtime.mjs';
import { Faults, RequestLog, createServiceServer } from './http.mjs';
import { backendRouter } from './backend.mjs';
import { ModelFiles } from './models.mjs';
import { accountRouter, OAuthCodes } from './account.mjs';
import { okrRouter } from './okr.mjs';
import { slackRouter, SlackGrants } from './slack.mjs';
import { controlRouter } from './control.mjs';
import { serveOwnUserOnly } from './peer.mjs';

export const HOST = '127.0.0.1';

function need(value, what) {
  if (typeof value !== 'string' || !value) throw new Error(`The fixture or configuration gives no ${what}.`);
  return value;
}

export function makeLogger(quiet = false, write = (line) => process.stderr.write(`${line}\n`)) {
  const stamp = () => new Date().toISOString();
  return {
    info: (msg) => !quiet && write(`[${stamp()}][demo-cloud][INFO] ${msg}`),
    error: (msg) => write(`[${stamp()}][demo-cloud][ERROR] ${msg}`),
    request: (service, method, path, status) => !quiet && write(`[${stamp()}][demo-cloud][INFO] ${service} ${method} ${path} -> ${status}`),
  };
}

export async function startDemoCloud(config, { logger = makeLogger(config.quiet) } = {}) {
  const fixture = JSON.parse(fs.readFileSync(config.fixture, 'utf8'));
  ensureStateDir(config.stateDir);
  const clock = new Clock();
  const tokens = new Tokens(tokenSecret(config.stateDir));
  const ca = await DemoCa.open(config.stateDir);
  const releases = ReleaseSigner.open(config.stateDir);

  const realtimeConfig = {
    app_id: fixture.realtime?.app_id || '1',
    key: need(config.realtimeKey || fixture.realtime?.key, 'realtime app key'),
    secret: need(config.realtimeSecret || fixture.realtime?.secret, 'realtime app secret'),
    cluster: fixture.realtime?.cluster || 'ap4',
  };
  const realtime = new RealtimeServer({ key: realtimeConfig.key, secret: realtimeConfig.secret, activityTimeoutS: config.activityTimeoutS, logger });
  const emit = (channel, event, data) => realtime.trigger(channel, event, data);
  const state = new DemoState(fixture, clock, emit);

  for (const user of [config.autoApprove].filter((x) => x !== null && x !== undefined)) {
    if (!state.user(user)) throw new Error(`--auto-approve names user ${user}, who is not in the fixture.`);
  }

  const ctx = {
    config,
    clock,
    tokens,
    ca,
    releases,
    state,
    realtime,
    realtimeConfig,
    emit,
    logger,
    faults: new Faults(),
    log: new RequestLog(),
    urls: {},
    ports: {},
    oauth: {
      client_id: need(config.oauthClientId || fixture.oauth?.client_id, 'OAuth client id'),
      client_secret: need(config.oauthClientSecret || fixture.oauth?.client_secret, 'OAuth client secret'),
      redirect_uris: fixture.oauth?.redirect_uris || ['http://localhost:4000/callback'],
      autoApprove: config.autoApprove ?? null,
    },
    oauthCodes: new OAuthCodes(),
    models: new ModelFiles(config.modelsDir, config.modelGen ?? null, logger),
    slackConfig: { client_id: fixture.slack?.client_id || '', team: fixture.slack?.team || '', user: fixture.slack?.user || 'U0DEMO', autoApprove: false },
  };
  ctx.slack = new SlackGrants(tokens, ctx.slackConfig.user);

  const servers = {
    backend: createServiceServer('backend', backendRouter(), ctx, { cors: true }),
    okr: createServiceServer('okr', okrRouter(), ctx, { cors: true }),
    account: createServiceServer('account', accountRouter(), ctx),
    slack: createServiceServer('slack', slackRouter(), ctx),
    control: createServiceServer('control', controlRouter(), ctx, { refuseBrowsers: true }),
    realtime: realtime.http,
  };
  for (const server of Object.values(servers)) serveOwnUserOnly(server, logger);
  const started = [];
  try {
    for (const [name, server] of Object.entries(servers)) {
      await new Promise((resolve, reject) => {
        const fail = (e) => reject(new Error(`Cannot listen for ${name} on ${HOST}:${config.ports[name]}: ${e.message}`));
        server.once('error', fail);
        server.listen(config.ports[name], HOST, () => {
          server.off('error', fail);
          resolve();
        });
      });
      started.push(server);
      ctx.ports[name] = server.address().port;
    }
  } catch (e) {
    for (const s of started) s.close();
    throw e;
  }
  for (const name of ['backend', 'okr', 'account', 'slack', 'control']) ctx.urls[name] = `http://${HOST}:${ctx.ports[name]}`;
  ctx.urls.realtime = `ws://${HOST}:${ctx.ports.realtime}/app/${realtimeConfig.key}`;

  const ticker = setInterval(() => {
    try {
      state.tick();
    } catch (e) {
      logger.error(`tick: ${e.stack || e}`);
    }
  }, 1000);
  ticker.unref();

  let closed = false;
  async function close() {
    if (closed) return;
    closed = true;
    clearInterval(ticker);
    await realtime.close();
    await Promise.all(
      Object.entries(servers)
        .filter(([name]) => name !== 'realtime')
        .map(([, s]) => new Promise((resolve) => {
          s.close(() => resolve());
          s.closeAllConnections?.();
        })),
    );
  }

  return {
    ctx,
    urls: ctx.urls,
    ports: ctx.ports,
    caCertPath: ca.certPath,
    updater: { public_key: releases.publicKey, key_id: releases.keyId },
    realtime: { ...realtimeConfig, secret: undefined, host: HOST, port: ctx.ports.realtime },
    oauth: { client_id: ctx.oauth.client_id, client_secret: ctx.oauth.client_secret, redirect_uris: ctx.oauth.redirect_uris },
    close,
  };
}
