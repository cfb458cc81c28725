// A window whose web process dies (killed here; a crash in the field) gets its page back at its
// route at once, and the page answers commands again; the other windows keep theirs. In a running
// session the page comes back to the session, whose countdown runs on natively. A page that keeps
// dying is loaded again at once three times within a minute, then only after a wait.
// A web process that dies ends the WebDriver session (the app lives on), so what happens after
// the kill is read from the app's log and the demo cloud's request log. (run.sh gives the run a
// PID namespace of its own, so the signals reach only this run's processes.)
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { running, startApp, waitFor, webProcessesOf } from './lib/app.mjs';
import { endDemo, startSignedIn } from './lib/demo.mjs';
import { joinToAttack, openMini } from './lib/session.mjs';

const SESSION = 3; // "Design Review Focus": live from 12:50 for 90 minutes

const appPid = (app) => {
  const [pid] = app.appPids();
  assert.ok(pid, 'the app runs');
  return pid;
};

// What the app logged from `offset` on (its standard output, which the driver keeps whole; the
// log file starts afresh when it grows too big), and the windows whose web process it reports dead.
const logLength = (app) => app.driverLog().length;
function logSince(app, offset) {
  const text = app.driverLog().slice(offset);
  const dead = [...text.matchAll(/\[tarnwell_lib::shell\]\[ERROR\] the web process of window (\w+) crashed; its page (\S+) is loaded again(?: in \d+ s \(.*\))?\n/g)];
  return { text, dead: dead.map((m) => ({ label: m[1], page: m[2] })) };
}

// Waits until the app runs `count` web processes; answers their pids.
const webProcesses = (pid, count) =>
  waitFor(() => (webProcessesOf(pid).length === count ? webProcessesOf(pid) : false), `${count} web process(es)`);

// Kills the web process `victim` and waits until the app logs its death; answers where the log
// stood before the kill and what it holds since, as logSince does.
async function kill(app, victim) {
  const offset = logLength(app);
  process.kill(victim, 'SIGKILL');
  const since = await waitFor(() => {
    const now = logSince(app, offset);
    return now.dead.length > 0 ? now : false;
  }, `the app to see its web process ${victim} die`);
  return { offset, ...since };
}

describe('a start window whose web process is killed', () => {
  let app;

  before(async () => {
    app = await startApp();
    await app.session.waitForPage('updater');
    await app.session.waitForPage('main');
  });

  after(async () => {
    if (app) await app.close();
  });

  test('gets its page back at its route, answering commands; the other window keeps its own', async () => {
    const { session } = app;
    const pid = appPid(app);
    // A route of the page's own, as the pages' router makes one.
    await session.useWindow('main');
    await session.execute(`history.pushState({}, '', '/session/7?tab=tasks')`);
    const pages = { main: 'app://localhost/session/7?tab=tasks', updater: 'app://localhost/updater/' };
    const loadedAt = { main: '/session/7?tab=tasks', updater: '/updater/' };
    // The start windows have a process each; which serves which is found by killing one.
    const processes = await webProcesses(pid, 2);

    const seen = [];
    for (const victim of processes) {
      const { offset, dead } = await kill(app, victim);
      assert.equal(dead.length, 1, 'one process served one window');
      const [{ label, page }] = dead;
      assert.ok(!seen.includes(label));
      seen.push(label);
      assert.equal(page, pages[label]);
      // The page loads again where it was and gets its command answered.
      const back = `[webview:${label}][INFO] fixture page loaded at ${loadedAt[label]}: linux\n`;
      await waitFor(() => logSince(app, offset).text.includes(back), `the page of ${label} back`);
      assert.equal(logSince(app, offset).text.split('fixture page loaded').length, 2, 'the other window kept its page');
      assert.ok(!running(victim));
      await waitFor(() => webProcessesOf(pid).length === 2 && !webProcessesOf(pid).includes(victim), 'a new web process');
    }
    assert.deepEqual(seen.sort(), ['main', 'updater']);
  });
});

describe('a page whose web process keeps dying', () => {
  let app;

  before(async () => {
    app = await startApp();
    await app.session.waitForPage('main');
    // Only main's process is left once the updater window has closed.
    await app.session.useWindow('updater');
    await app.session.cmd('DELETE', '/window');
  });

  after(async () => {
    if (app) await app.close();
  });

  test('is loaded again at once three times in a minute, then only after a wait', async () => {
    const pid = appPid(app);
    const back = '[webview:main][INFO] fixture page loaded at /: linux\n';
    for (let death = 1; death <= 4; death++) {
      const [victim] = await webProcesses(pid, 1);
      const { offset, text } = await kill(app, victim);
      const paced = text.match(/is loaded again in (\d+) s \(it ended several times within a minute\)\n/);
      if (death < 4) assert.equal(paced, null, text);
      else assert.ok(paced && Number(paced[1]) >= 1 && Number(paced[1]) <= 60, text);
      await waitFor(() => logSince(app, offset).text.includes(back), `the page back after death ${death}`, 90000);
    }
  });
});

describe('the main window whose web process is killed in a running session', () => {
  let cloud;
  let app;

  before(async () => {
    ({ cloud, app } = await startSignedIn({ at: '13:00' }));
    await joinToAttack(app, SESSION);
    await openMini(app);
  });

  after(() => endDemo({ cloud, app }));

  test('comes back to the session with its countdown running, and so does mini', async () => {
    const { session } = app;
    await session.useWindow('main');
    const [h, m, s] = (await session.text('[data-test="countdown"]')).split(':').map(Number);
    const left = h * 3600 + m * 60 + s;
    assert.ok(left > 0);
    // `main` and the mini window opened from it share a process; the updater's has ended.
    const pid = appPid(app);
    const [victim] = await webProcesses(pid, 1);
    const requests = (await cloud.requests()).length;

    const { offset } = await kill(app, victim);
    // The session page's countdown mounts only in the attack phase: it starts the native
    // countdown again for what is left of the session.
    const started = await waitFor(
      () => logSince(app, offset).text.match(/\[tarnwell_lib::script::timer\]\[INFO\] \[start_timer\] initial_seconds=(\d+)\n/),
      'the countdown to be started again',
      30000,
    );
    const again = Number(started[1]);
    assert.ok(again > 0 && again <= left, `${again} s left after the crash, ${left} s before`);
    const { text, dead } = logSince(app, offset);
    assert.deepEqual(
      dead.sort((a, b) => a.label.localeCompare(b.label)),
      [
        { label: 'main', page: `app://localhost/session/${SESSION}` },
        { label: 'mini', page: `app://localhost/mini/${SESSION}` },
      ],
    );
    // Both pages went through their start-up again, a command answered at each step.
    await waitFor(() => logSince(app, offset).text.split('User Info Initialize Completed').length === 3, 'main and mini started again');
    // The session page reports presence again.
    await waitFor(
      async () => (await cloud.requests()).slice(requests).some((r) => r.method === 'PUT' && r.path.endsWith('/presence')),
      'a presence report after the crash',
      30000,
    );
    assert.ok(!running(victim));
    assert.equal(webProcessesOf(pid).length, 1, text);
  });
});
