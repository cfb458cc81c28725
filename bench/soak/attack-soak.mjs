// Holds the app in the attack phase of a live session for MINUTES (default 25) and watches it every
// 5 s: its web processes (a pid that goes while the app runs is a web process that died), the
// countdown in `main` (a clock that stops moving for 15 s is a frozen window), the app's log
// (a dead web process is logged at ERROR) and the kernel log (`dmesg`, when readable). Ends with
// one `RESULT` line of JSON (also written to $OUT when set). Run it through bench/soak/run.sh.
import { spawnSync } from 'node:child_process';
import { readdirSync, readFileSync, writeFileSync } from 'node:fs';

import { procStat, running, webProcessesOf } from '../../tests/e2e/lib/app.mjs';
import { endDemo, startSignedIn } from '../../tests/e2e/lib/demo.mjs';
import { joinToAttack } from '../../tests/e2e/lib/session.mjs';

const SESSION = 3; // "Design Review Focus": live from 12:50 for 90 minutes at the demo clock's 13:00
const minutes = Number(process.env.MINUTES || 25);
const painting = process.env.PAINTING || 'app';
if (!['app', 'gl'].includes(painting)) throw new Error(`PAINTING is "app" (the app's choice) or "gl", not ${painting}`);
const SAMPLE_MS = 5000;
const TICKS = 100; // clock ticks a second in /proc/<pid>/stat (USER_HZ)

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const stamp = () => new Date().toISOString().slice(11, 19);
const note = (text) => console.error(`[soak ${stamp()}] ${text}`);

function cpuTicks(pid) {
  try {
    const fields = procStat(pid);
    return Number(fields[11]) + Number(fields[12]);
  } catch {
    return undefined;
  }
}

// How the web process paints, from its threads' names: WebKit starts `SkiaGPUWorker` threads only
// when it paints through OpenGL; `SkiaCPUWorker` ones paint on the CPU.
function paintingThreads(pid) {
  const count = { SkiaCPUWorker: 0, SkiaGPUWorker: 0 };
  try {
    for (const tid of readdirSync(`/proc/${pid}/task`)) {
      const name = readFileSync(`/proc/${pid}/task/${tid}/comm`, 'utf8').trim();
      if (name in count) count[name]++;
    }
  } catch {
    // it has just ended
  }
  return count;
}

function kernelLog() {
  const run = spawnSync('dmesg', [], { encoding: 'utf8' });
  return run.status === 0 ? run.stdout.split('\n').filter(Boolean) : null;
}

// The answer of `probe`, or `fallback` when it takes longer than `ms` (a page whose process is
// gone may never answer).
const within = (ms, probe, fallback) => Promise.race([probe().catch((e) => `error: ${e.message.split('\n')[0]}`), sleep(ms).then(() => fallback)]);

const kernelBefore = kernelLog();
const loadStart = readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ');
const env = {
  ...(painting === 'gl' ? { WEBKIT_SKIA_ENABLE_CPU_RENDERING: '0' } : {}),
  ...(process.env.TARNWELL_SOAK_PAGES ? { TARNWELL_WEB_ROOT: process.env.TARNWELL_SOAK_PAGES } : {}),
};
const { cloud, app } = await startSignedIn({ at: '13:00', options: { env } });
const summary = { painting, minutes, load_average_start: loadStart };
try {
  await joinToAttack(app, SESSION);
  const { session } = app;
  await session.useWindow('main');
  const [appPid] = app.appPids();
  summary.cpu_painting_logged = app.home.log().includes('the pages are painted on the CPU');
  note(`attack phase reached; painting ${painting} (app logged CPU painting: ${summary.cpu_painting_logged}); holding ${minutes} min`);

  const seen = new Map(); // web process pid -> { ticks0, ticks, gone }: CPU ticks at first and last sight
  const appTicksStart = cpuTicks(appPid);
  const events = [];
  let lastClock;
  let sameSince = Date.now();
  let frozen = false;
  let driverLost = false;
  const start = Date.now();
  const event = (text) => {
    events.push({ at_s: Math.round((Date.now() - start) / 1000), event: text });
    note(text);
  };
  const end = start + minutes * 60_000;
  let samples = 0;
  let firstClock;
  while (Date.now() < end) {
    if (!running(appPid)) {
      event('the app ended');
      break;
    }
    const now = webProcessesOf(appPid);
    for (const pid of now) {
      const ticks = cpuTicks(pid);
      if (!seen.has(pid)) {
        seen.set(pid, { ticks0: ticks, ticks });
        if (seen.size > 1) event(`new web process ${pid}`);
      } else if (ticks !== undefined) seen.get(pid).ticks = ticks;
    }
    for (const [pid, info] of seen) {
      if (!now.includes(pid) && !info.gone) {
        info.gone = true;
        event(`web process ${pid} ended`);
      }
    }
    if (now.length > 0) summary.painting_threads = paintingThreads(now.at(-1));
    // A web process that dies ends the driver's session: from then on only the pids and the
    // app's log tell.
    const clock = driverLost
      ? lastClock
      : await within(20_000, () => session.execute(`const c = document.querySelector('[data-test="countdown"]'); return c ? c.textContent.trim() : location.pathname`), 'no answer');
    if (!driverLost && /invalid session id/.test(clock)) {
      driverLost = true;
      event('WebDriver lost its session');
    } else if (!driverLost) {
      firstClock ??= clock;
      if (clock !== lastClock) {
        if (frozen) event(`main answers again: ${clock}`);
        lastClock = clock;
        sameSince = Date.now();
        frozen = false;
      } else if (!frozen && Date.now() - sameSince >= 15_000) {
        frozen = true;
        event(`main frozen at ${clock}`);
      }
    }
    samples++;
    if (samples % 60 === 0) note(`${Math.round((Date.now() - start) / 60_000)} min: countdown ${clock}, web processes ${now.join(' ')}`);
    await sleep(SAMPLE_MS);
  }
  const held = (Date.now() - start) / 1000;
  const webSeconds = [...seen.values()].reduce((sum, p) => sum + ((p.ticks ?? 0) - (p.ticks0 ?? 0)) / TICKS, 0);
  const appSeconds = ((cpuTicks(appPid) ?? appTicksStart) - appTicksStart) / TICKS;
  const kernelAfter = kernelLog();
  Object.assign(summary, {
    held_s: Math.round(held),
    countdown_first: firstClock,
    countdown_last: lastClock,
    web_processes: [...seen.keys()],
    web_process_deaths: [...seen.values()].filter((p) => p.gone).length,
    frozen_at_end: frozen,
    events,
    // The app's standard output holds its whole log (the file starts afresh past 40 kB).
    app_log_web_process: app.driverLog().split('\n').filter((l) => /\[ERROR\] the web process of window/.test(l)),
    kernel_log: kernelAfter === null || kernelBefore === null ? 'unreadable' : kernelAfter.slice(kernelBefore.length),
    cpu_cores: { web: +(webSeconds / held).toFixed(3), app: +(appSeconds / held).toFixed(3) },
    load_average_end: readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' '),
  });
} catch (error) {
  summary.failed = error.message.split('\n')[0];
} finally {
  await endDemo({ cloud, app });
}
const line = JSON.stringify(summary);
if (process.env.OUT) writeFileSync(process.env.OUT, `${line}\n`);
console.log(`RESULT ${line}`);
