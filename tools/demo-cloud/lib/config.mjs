// Configuration from command-line flags, then environment variables, then defaults.
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const HERE = path.dirname(fileURLToPath(import.meta.url));

// name -> [environment variable, default, kind]
const OPTIONS = {
  'backend-port': ['TARNWELL_DEMO_BACKEND_PORT', 47801, 'port'],
  'realtime-port': ['TARNWELL_DEMO_REALTIME_PORT', 47802, 'port'],
  'okr-port': ['TARNWELL_DEMO_OKR_PORT', 47803, 'port'],
  'account-port': ['TARNWELL_DEMO_ACCOUNT_PORT', 47804, 'port'],
  'slack-port': ['TARNWELL_DEMO_SLACK_PORT', 47805, 'port'],
  'control-port': ['TARNWELL_DEMO_CONTROL_PORT', 47809, 'port'],
  'state-dir': ['TARNWELL_DEMO_STATE_DIR', null, 'path'],
  fixture: ['TARNWELL_DEMO_FIXTURE', path.join(HERE, '..', 'fixtures', 'demo.json'), 'path'],
  'models-dir': ['TARNWELL_DEMO_MODELS_DIR', null, 'path'],
  'model-gen': ['TARNWELL_DEMO_MODEL_GEN', null, 'path'],
  'releases-dir': ['TARNWELL_DEMO_RELEASES_DIR', null, 'path'],
  'realtime-key': ['TARNWELL_DEMO_REALTIME_KEY', null, 'text'],
  'realtime-secret': ['TARNWELL_DEMO_REALTIME_SECRET', null, 'text'],
  'oauth-client-id': ['TARNWELL_DEMO_OAUTH_CLIENT_ID', null, 'text'],
  'oauth-client-secret': ['TARNWELL_DEMO_OAUTH_CLIENT_SECRET', null, 'text'],
  'auto-approve': ['TARNWELL_DEMO_AUTO_APPROVE', null, 'int'],
  'activity-timeout': ['TARNWELL_DEMO_ACTIVITY_TIMEOUT', 120, 'int'],
  'ready-file': ['TARNWELL_DEMO_READY_FILE', null, 'path'],
  quiet: ['TARNWELL_DEMO_QUIET', false, 'flag'],
};

export const USAGE = `Usage: node server.mjs [options]

Runs the Tarnwell demo cloud on 127.0.0.1. Every option can also be set by the environment
variable shown; a port of 0 picks a free one.

${Object.entries(OPTIONS)
  .map(([name, [env, def, kind]]) => `  --${name}${kind === 'flag' ? '' : ' VALUE'}`.padEnd(30) + `${env}${def !== null && def !== false ? ` (default ${path.isAbsolute(String(def)) ? path.relative(process.cwd(), String(def)) : def})` : ''}`)
  .join('\n')}
  --help`;

function convert(name, kind, raw) {
  if (kind === 'flag') return raw === true || raw === '1' || raw === 'true' || raw === 'yes';
  if (kind === 'port' || kind === 'int') {
    if (!/^\d{1,6}$/.test(String(raw))) throw new Error(`--${name} must be a whole number, not "${raw}".`);
    const n = Number(raw);
    if (kind === 'port' && n > 65535) throw new Error(`--${name} must be a port from 0 to 65535.`);
    return n;
  }
  if (kind === 'path') {
    if (String(raw).includes('\0') || raw === '') throw new Error(`--${name} must be a path.`);
    return path.resolve(String(raw));
  }
  return String(raw);
}

export function defaultStateDir(env = process.env) {
  const base = env.XDG_STATE_HOME || path.join(env.HOME || os.homedir(), '.local', 'state');
  return path.join(base, 'tarnwell-demo-cloud');
}

export function parseConfig(argv = [], env = process.env) {
  const given = {};
  for (let i = 0; i < argv.length; i++) {
    const arg = argv[i];
    if (arg === '--help' || arg === '-h') return { help: true };
    const m = /^--([a-z-]+)(?:=(.*))?$/.exec(arg);
    if (!m || !OPTIONS[m[1]]) throw new Error(`Unknown option ${arg}. Try --help.`);
    const [, name, inline] = m;
    if (OPTIONS[name][2] === 'flag') given[name] = inline === undefined ? true : inline;
    else if (inline !== undefined) given[name] = inline;
    else if (i + 1 < argv.length) given[name] = argv[++i];
    else throw new Error(`--${name} needs a value.`);
  }
  const out = {};
  for (const [name, [envName, def, kind]] of Object.entries(OPTIONS)) {
    const raw = given[name] ?? (env[envName] !== undefined && env[envName] !== '' ? env[envName] : undefined);
    out[name] = raw === undefined ? def : convert(name, kind, raw);
  }
  const stateDir = out['state-dir'] || defaultStateDir(env);
  return {
    ports: {
      backend: out['backend-port'],
      realtime: out['realtime-port'],
      okr: out['okr-port'],
      account: out['account-port'],
      slack: out['slack-port'],
      control: out['control-port'],
    },
    stateDir,
    fixture: out.fixture,
    modelsDir: out['models-dir'] || path.join(stateDir, 'models'),
    modelGen: out['model-gen'],
    releasesDir: out['releases-dir'] || path.join(stateDir, 'releases'),
    realtimeKey: out['realtime-key'],
    realtimeSecret: out['realtime-secret'],
    oauthClientId: out['oauth-client-id'],
    oauthClientSecret: out['oauth-client-secret'],
    autoApprove: out['auto-approve'],
    activityTimeoutS: out['activity-timeout'],
    readyFile: out['ready-file'],
    quiet: out.quiet,
  };
}
