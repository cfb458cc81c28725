#!/usr/bin/env node
// Tarnwell demo cloud: local stand-ins for the backend, the realtime channel service, the OKR
// service, the account platform and Slack, on 127.0.0.1 only. See README.md.
import fs from 'node:fs';
import { parseConfig, USAGE } from './lib/config.mjs';
import { startDemoCloud, makeLogger } from './lib/app.mjs';

let config;
try {
  config = parseConfig(process.argv.slice(2));
} catch (e) {
  process.stderr.write(`${e.message}\n`);
  process.exit(2);
}
if (config.help) {
  process.stdout.write(`${USAGE}\n`);
  process.exit(0);
}

const logger = makeLogger(config.quiet);
let cloud;
try {
  cloud = await startDemoCloud(config, { logger });
} catch (e) {
  process.stderr.write(`demo-cloud: ${e.message}\n`);
  process.exit(1);
}

// One JSON line on standard output tells scripts where everything is.
const ready = {
  event: 'ready',
  pid: process.pid,
  urls: cloud.urls,
  ports: cloud.ports,
  ca_certificate: cloud.caCertPath,
  state_dir: config.stateDir,
  realtime: { key: cloud.realtime.key, cluster: cloud.realtime.cluster, host: cloud.realtime.host, port: cloud.realtime.port },
  oauth_client_id: cloud.oauth.client_id,
  updater_public_key: cloud.updater.public_key,
};
process.stdout.write(`${JSON.stringify(ready)}\n`);
if (config.readyFile) {
  const tmp = `${config.readyFile}.${process.pid}.tmp`;
  fs.writeFileSync(tmp, JSON.stringify(ready, null, 2), { mode: 0o600 });
  fs.renameSync(tmp, config.readyFile);
}
logger.info(`backend ${cloud.urls.backend}, realtime ${cloud.urls.realtime}, OKR ${cloud.urls.okr}, account ${cloud.urls.account}, Slack ${cloud.urls.slack}, control ${cloud.urls.control}`);

let stopping = false;
async function stop(signal) {
  if (stopping) return;
  stopping = true;
  logger.info(`stopping on ${signal}`);
  await cloud.close();
  process.exit(0);
}
process.on('SIGINT', () => stop('SIGINT'));
process.on('SIGTERM', () => stop('SIGTERM'));
