// What each page of `main` costs the processor while nothing changes on it, against the dashboard
// in the same run. Run by bench/rest/run.sh, which gives it a private network namespace, an Xvfb
// display and a session bus.
//
// The real binary and pages against the demo services (demo clock 13:00, so the lobby lists a
// session live now), signed in. Each page (or state) is shown as a user reaches it; from the moment
// it shows, the processor time (user + system) of every process of the app (the UI process and
// every WebKit process it started) is read from /proc in slices of 2 s. "At rest" is the window
// from SETTLE to SETTLE + MEASURE seconds; the window from 4 to 16 s after showing is printed too,
// as it holds what a page does once after it appeared (a scroll container's overlay scroll bar
// shows and fades out 2 to 5 s after its content arrives). The dashboard is measured first and
// again near the end; their mean is the reference. The last line is one JSON object for
// bench/all.sh.
import { readFileSync } from 'node:fs';
import os from 'node:os';

import { childrenOf, procStat, waitFor } from '../../tests/e2e/lib/app.mjs';
import { endDemo, openLobby, startSignedIn } from '../../tests/e2e/lib/demo.mjs';
import { goTo } from '../../tests/e2e/lib/ui.mjs';

const SLICE = 2; // seconds
const slices = (seconds) => Math.max(1, Math.round(Number(seconds) / SLICE));
const SETTLE = slices(process.env.SETTLE ?? 8);
const MEASURE = slices(process.env.MEASURE ?? 12);
const TOTAL = Math.max(SETTLE + MEASURE, slices(16));
const TICKS = 100; // USER_HZ: /proc/<pid>/stat counts in hundredths of a second on Linux
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const load = () => readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ');
const log = (line) => process.stderr.write(line + '\n');
const round = (x, digits = 2) => (x == null ? null : Math.round(x * 10 ** digits) / 10 ** digits);

/** `pid` and every process below it. */
function tree(pid) {
  const all = [pid];
  for (let i = 0; i < all.length; i++) all.push(...childrenOf(all[i]));
  return all;
}

/** Processor ticks (user + system) of every process below `root`, by process. */
function ticksBelow(root) {
  const each = new Map();
  for (const pid of tree(root)) {
    try {
      const fields = procStat(pid);
      each.set(pid, Number(fields[11]) + Number(fields[12]));
    } catch {
      // it has just ended
    }
  }
  return each;
}

/** Ticks used between two readings (a process that started meanwhile counts from zero). */
function used(before, after) {
  let sum = 0;
  for (const [pid, t] of after) sum += t - (before.get(pid) ?? 0);
  return sum;
}

/** The share of a core used in slices [from, to) of `series` ({ ticks, seconds } per slice). */
function share(series, from, to) {
  const part = series.slice(from, to);
  const ticks = part.reduce((a, s) => a + s.ticks, 0);
  const seconds = part.reduce((a, s) => a + s.seconds, 0);
  return seconds > 0 ? ticks / TICKS / seconds : null;
}

const RUNNING_ANIMATIONS = `return document.getAnimations().filter((a) => a.playState === 'running')
  .map((a) => a.animationName || a.transitionProperty || a.constructor.name)`;

/** Measures from now on, with the session on the page; answers the figures of that page. */
async function measure(app, name) {
  const [root] = app.appPids();
  const series = [];
  let before = ticksBelow(root);
  let t0 = performance.now();
  for (let i = 0; i < TOTAL; i++) {
    await sleep(SLICE * 1000);
    const after = ticksBelow(root);
    const t1 = performance.now();
    series.push({ ticks: used(before, after), seconds: (t1 - t0) / 1000 });
    before = after;
    t0 = t1;
  }
  const animations = await app.session.execute(RUNNING_ANIMATIONS);
  const r = {
    name,
    cpu_rest: round(share(series, SETTLE, SETTLE + MEASURE), 4),
    cpu_4_16s: round(share(series, slices(4), slices(16)), 4),
    animations,
    slices_ticks: series.map((s) => s.ticks),
    load_after: load(),
  };
  log(
    `  ${name}: at rest ${(r.cpu_rest * 100).toFixed(1)} % of a core, 4-16 s after showing ${(r.cpu_4_16s * 100).toFixed(1)} %; ` +
      `ticks per ${SLICE} s: ${r.slices_ticks.join(' ')}; running animations: ${animations.join(', ') || 'none'} (load ${r.load_after})`,
  );
  return r;
}

// ---- the pages, as a user reaches them ---------------------------------------------------------

const blocker = (app, running) =>
  app.session.executeAsync(
    `const [running, done] = arguments;
     Promise.all(['pac_server_running', 'mitm_server_running'].map((e) => window.__native.emit(e, running))).then(() => done(true), (e) => done(String(e)));`,
    [running],
  );

const PAGES = [
  ['dashboard', async (app) => goTo(app.session, '/main', 'dashboard')],
  ['lobby, list', async (app) => openLobby(app)],
  [
    'lobby, calendar',
    async ({ session }) => {
      await session.click('[data-action="calendar"]');
      await session.waitForSelector('[data-view="calendar"]');
    },
  ],
  [
    'leaderboard',
    async ({ session }) => {
      await session.click('[data-action="list"]'); // the lobby keeps its view for the next visit
      await goTo(session, '/ranking', 'ranking');
    },
  ],
  ['achievements', async (app) => goTo(app.session, '/achievement', 'achievement')],
  ['account', async (app) => goTo(app.session, '/account', 'account')],
  ['developer settings', async (app) => goTo(app.session, '/developer', 'developer')],
  [
    'dashboard, site blocker partly running',
    async (app) => {
      await goTo(app.session, '/main', 'dashboard');
      await blocker(app, true);
      await app.session.waitForSelector('[data-network-indicator][data-state="partial"]');
    },
  ],
  [
    'dashboard again',
    async (app) => {
      await blocker(app, false);
      await app.session.waitForSelector('[data-network-indicator][data-state="off"]');
    },
  ],
];

log(
  `rest: ${SETTLE * SLICE} s to settle, ${MEASURE * SLICE} s measured per page, ${os.cpus().length} CPUs, load average ${load()}, ` +
    `${process.env.WEBKIT_SKIA_ENABLE_CPU_RENDERING === undefined ? 'painting as the app chooses' : `WEBKIT_SKIA_ENABLE_CPU_RENDERING=${process.env.WEBKIT_SKIA_ENABLE_CPU_RENDERING}`}`,
);
const loadBefore = load();
const { cloud, app } = await startSignedIn({ at: '13:00' });
const pages = [];
try {
  await waitFor(() => app.session.execute(`return !!document.querySelector('[data-page="dashboard"]')`), 'the dashboard');
  for (const [name, show] of PAGES) {
    await show(app);
    pages.push(await measure(app, name));
  }
} finally {
  await endDemo({ cloud, app });
}

const dashboards = pages.filter((p) => p.name === 'dashboard' || p.name === 'dashboard again');
const reference = {
  cpu_rest: round(dashboards.reduce((a, p) => a + p.cpu_rest, 0) / dashboards.length, 4),
  cpu_4_16s: round(dashboards.reduce((a, p) => a + p.cpu_4_16s, 0) / dashboards.length, 4),
};
const out = {
  load_average: load(),
  load_before: loadBefore,
  settle_s: SETTLE * SLICE,
  measure_s: MEASURE * SLICE,
  reference,
  pages: pages.map((p) => ({
    ...p,
    // Ratio to the dashboard, and the difference in shares of a core (the dashboard's own cost is
    // so small that a ratio alone magnifies noise).
    ratio: reference.cpu_rest > 0 ? round(p.cpu_rest / reference.cpu_rest) : null,
    above_reference: round(p.cpu_rest - reference.cpu_rest, 4),
  })),
};
for (const p of out.pages) {
  console.log(
    `${p.name.padEnd(40)} at rest ${(p.cpu_rest * 100).toFixed(1).padStart(5)} %  ratio ${String(p.ratio).padStart(5)}  ` +
      `+${((p.cpu_rest - reference.cpu_rest) * 100).toFixed(1)} points  (4-16 s after showing: ${(p.cpu_4_16s * 100).toFixed(1)} %)`,
  );
}
console.log(`(reference: the dashboard, ${(reference.cpu_rest * 100).toFixed(1)} % at rest; load average ${loadBefore} before, ${out.load_average} after)`);
console.log('RESULT ' + JSON.stringify(out));
process.exit(0);
