// The main road, driven like a user in the real app against the demo services: launch, sign in,
// dashboard, lobby, join a live session that blocks two sites and snoozes Slack, plan two tasks,
// skip the breathing, the countdown with presence samples, the mini window, the celebration and
// back to the lobby, sign out. Real clients (curl, headless Chromium) prove the blocking.
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import os from 'node:os';
import { createRequire } from 'node:module';
const require = createRequire(import.meta.url);
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { waitFor } from './lib/app.mjs';
import {
  chromiumDump,
  chromiumHome,
  curlAs,
  findChromium,
  listening,
  makeOriginCertificates,
  ORIGIN_MARKER,
  pacRoutes,
  startOrigin,
  systemProxy,
} from './lib/blocking.mjs';
import { DEMO_USER_ID } from './lib/cloud.mjs';
import { startCloud } from './lib/cloud.mjs';
import { openLobby, openMain, signIn, signOut, startDemoApp } from './lib/demo.mjs';

const SESSION = 3; // "Design Review Focus": standard, started 10 minutes before 13:00, 90 minutes
const SESSION_END_AFTER_13 = 80 * 60 * 1000;
const LEFT_AT_JOIN_S = 345; // the countdown passes 300 (the celebrate offer) while the test runs
const PAC_PORT = 50001;
const MITM_PORT = 50000;
const SCORE = 80; // what the camera stand-in reports every second
const BLOCK_TITLE = 'Site blocked — TarnwellApp';
const TASKS = ['Sketch the review notes', 'Reply to the design thread'];

const sessionCard = (id) => `[data-session-card="${id}"]`;

describe('the main road', () => {
  let cloud;
  let app;
  let origin;
  let certs;
  let work;
  let at13;
  let participation;
  let accessToken;
  let slackToken;
  let pacUrl;
  let chromium;
  let installedRoot;
  const url = (host) => `https://${host}:${origin.port}/`;

  // ---- helpers ----
  const store = async (key) => {
    const answer = await app.session.invoke('plugin:store|get', { path: 'store.json', key });
    assert.equal(answer.ok, true, JSON.stringify(answer));
    return answer.value.exists ? answer.value.value : undefined;
  };
  const command = async (name, args) => {
    const answer = await app.session.invoke(name, args);
    assert.equal(answer.ok, true, `${name}: ${JSON.stringify(answer)}`);
    return answer.value;
  };
  const logFile = () => path.join(app.home.env.XDG_STATE_HOME, 'com.tarnwell-app.app', 'logs', 'logs.log');
  const appLog = () => {
    try {
      return readFileSync(logFile(), 'utf8');
    } catch {
      return '';
    }
  };
  const requests = (filter) => cloud.requests(filter);
  const answered = (list) => list.filter((r) => r.status);
  const labels = async () => {
    const seen = [];
    for (const handle of await app.session.handles()) {
      await app.session.switchTo(handle);
      seen.push(await app.session.execute('return window.__native ? window.__native.label : null'));
    }
    return seen;
  };

  before(async () => {
    work = mkdtempSync(path.join(os.tmpdir(), 'tarnwell-e2e-mainroad-'));
    certs = makeOriginCertificates(path.join(work, 'origin'), ['one.test', 'www.one.test', 'two.test', 'www.two.test', 'allowed.test', 'localhost']);
    origin = await startOrigin(certs);
    chromium = findChromium();
    cloud = await startCloud();
    at13 = await cloud.atTimeOfDay('13:00');
    // Slack was connected earlier: its token is in the store (the store moves it to the keychain).
    slackToken = (await cloud.control('POST', 'tokens', { user_id: DEMO_USER_ID, kind: 'slack' })).slack_token;
    app = await startDemoApp(cloud, {
      presence: { score: SCORE },
      store: { slack_access_token: slackToken },
      // The relay trusts the local origin as a system root, the way it trusts public sites.
      env: { SSL_CERT_FILE: certs.bundleFile },
    });
  });

  after(async () => {
    if (app) await app.close();
    if (cloud) await cloud.stop();
    if (origin) await origin.close();
    if (work) rmSync(work, { recursive: true, force: true });
  });

  test('the launch goes from the updater to the sign-in page in main', async () => {
    assert.equal(await openMain(app), '/');
    await app.session.waitForText('Sign in with your Corvane account to continue.');
    // The updater handed over to main and closed itself.
    await waitFor(async () => (await labels()).join() === 'main', 'the updater window to close');
    await app.session.useWindow('main');
  });

  test('signing in through the account platform opens the dashboard', async () => {
    await signIn(app);
    await app.session.waitForText('Ava');
    accessToken = await store('corvane_access_token');
    assert.equal(typeof accessToken, 'string');
  });

  test('the lobby lists the live session', async () => {
    await openLobby(app);
    await app.session.waitForSelector(`${sessionCard(SESSION)}[data-status="ongoing"] [data-action="join"]`);
  });

  test('joining with two blocked sites and Slack snoozed starts the blocking', async () => {
    const { session } = app;
    await session.click(`${sessionCard(SESSION)} [data-action="join"]`);
    await session.waitForSelector('[data-join-session][data-status="ongoing"]');
    // The user's own blocklist with two sites.
    await session.click('[data-action="blocker"]');
    await session.click('[data-panel="blocker"] [data-mode="custom"]');
    await session.click('[data-panel="blocker"] [data-action="edit-list"]');
    await session.type('[data-tag-input]', 'one.test\uE007');
    await session.type('[data-tag-input]', 'https://www.two.test/\uE007');
    await session.waitForText('www.two.test', { css: '[data-url-tags]' });
    await session.click('[data-panel="blocker"] [data-action="save"]');
    await session.waitForSelector('[data-panel="blocker"] [data-mode="custom"]:checked');
    await session.click('[data-panel="blocker"] [data-action="save"]');
    await session.waitForSelector('[data-panel="default"]');
    // Slack is among the apps to snooze.
    await session.click('[data-action="snoozer"]');
    assert.equal(await session.execute(`return document.querySelector('[data-snooze="slack"]').checked`), true);
    await session.click('[data-panel="snoozer"] [data-action="save"]');
    assert.equal(await session.execute(`return document.querySelector('[data-switch="blocker"]').checked`), true);
    assert.equal(await session.execute(`return document.querySelector('[data-switch="snooze"]').checked`), true);

    // A little under six minutes before the session ends.
    await cloud.clock({ now: at13.getTime() + SESSION_END_AFTER_13 - LEFT_AT_JOIN_S * 1000, running: true });
    await session.click('[data-action="get-started"]');
    await session.waitForRoute(`/session/${SESSION}`);

    const [join] = await waitFor(async () => answered(await requests({ method: 'POST', path: `/api/v1/sessions/${SESSION}/participants` })), 'the join');
    assert.ok(join.status < 300, `join answered ${join.status}`);
    assert.equal(join.body.website_blocker_enabled, true);
    assert.deepEqual(join.body.website_blocker.urls, ['one.test', 'https://www.two.test/']);
    const reply = await cloud.api('GET', `sessions/${SESSION}`);
    participation = reply.body.meta.user_participation;
    assert.equal(participation.website_blocker_enabled, true);
    assert.equal(participation.snooze_slack, true);

    // The system proxy points at the app's auto-configuration server.
    const proxy = await waitFor(() => {
      const now = systemProxy(app);
      return now.enabled ? now : false;
    }, 'the system auto-proxy to be enabled');
    pacUrl = proxy.url;
    assert.match(pacUrl, new RegExp(`^http://127\\.0\\.0\\.1:${PAC_PORT}/proxy\\.pac\\?v=\\d+$`));
    await waitFor(() => appLog().includes(`Proxy listening on 127.0.0.1:${MITM_PORT}`), 'the intercepting proxy to listen');
    assert.equal(await command('check_proxy_status'), true);
  });

  test('the native log shows the blocking start in order', async () => {
    const lines = appLog().split('\n');
    const at = (re) => lines.findIndex((l) => re.test(l));
    const order = [
      ['generate_new_keypair', at(/sign-csr|generate_new_keypair/)],
      ['start_pac_server', at(/\[tarnwell_lib::script::pac\].*Server Starting/)],
      ['start_mitm', at(/\[tarnwell_lib::script::test_mitm\].*Proxy listening/)],
      ['enable_proxy', at(/\[tarnwell_lib::script::proxy::macos_only\].*Chrome proxy settings updated/)],
    ];
    for (const [name, index] of order) assert.ok(index >= 0, `no log line for ${name}:\n${appLog()}`);
    assert.deepEqual(
      [...order].sort((a, b) => a[1] - b[1]).map(([name]) => name),
      order.map(([name]) => name),
      appLog(),
    );
  });

  test('curl with the system proxy script gets the block page for blocked hosts and reaches allowed ones', async () => {
    installedRoot = await command('get_certificate_path');
    assert.equal(await command('check_certificate'), 'OK');
    const targets = [url('one.test'), url('www.two.test'), url('allowed.test')];
    const [one, two, allowed] = await pacRoutes(pacUrl, targets);
    assert.equal(one, `PROXY 127.0.0.1:${MITM_PORT}; DIRECT`);
    assert.equal(two, `PROXY 127.0.0.1:${MITM_PORT}; DIRECT`);
    assert.equal(allowed, 'DIRECT');

    for (const [route, target] of [[one, targets[0]], [two, targets[1]]]) {
      const got = await curlAs(route, target, { cacert: installedRoot });
      assert.equal(got.status, 403, `${target}: ${got.verbose}`);
      assert.ok(got.body.includes(`<title>${BLOCK_TITLE}</title>`), got.body.slice(0, 300));
    }
    const direct = await curlAs(allowed, targets[2], { cacert: certs.caFile });
    assert.equal(direct.status, 200, direct.verbose);
    assert.ok(direct.body.includes(ORIGIN_MARKER));

    // An allowed host sent to the intercepting proxy is relayed to the real server (the proxy
    // answers the tunnel with its blocked-sites certificate, so the name check is left out).
    const relayed = await curlAs(`PROXY 127.0.0.1:${MITM_PORT}`, url('localhost'), { insecure: true });
    assert.equal(relayed.status, 200, relayed.verbose);
    assert.ok(relayed.body.includes(`${ORIGIN_MARKER}>served for localhost:${origin.port}`), relayed.body);
    assert.match(appLog(), new RegExp(`ALLOW CONNECT to localhost:${origin.port}`));
    assert.match(appLog(), /BLOCK CONNECT \(show page\) to one\.test/);
    assert.match(appLog(), /BLOCK CONNECT \(show page\) to www\.two\.test/);
  });

  test('headless Chromium with the proxy script sees the block page and the allowed site', async (t) => {
    if (chromium.skip) {
      t.skip(chromium.skip);
      return;
    }
    const home = chromiumHome(path.join(work, 'chromium'), [installedRoot, certs.caFile]);
    const blocked = await chromiumDump(chromium.program, { home, pacUrl, url: url('one.test') });
    assert.ok(blocked.dom.includes(BLOCK_TITLE), `${blocked.dom.slice(0, 300)}\n${blocked.log.slice(-2000)}`);
    const allowed = await chromiumDump(chromium.program, { home, pacUrl, url: url('allowed.test') });
    assert.ok(allowed.dom.includes(ORIGIN_MARKER), `${allowed.dom.slice(0, 300)}\n${allowed.log.slice(-2000)}`);
  });

  test('Slack was snoozed for the length of the participation', async () => {
    const [set] = await waitFor(async () => answered(await requests({ service: 'slack', method: 'POST', path: '/api/users.profile.set' })), 'the Slack status');
    assert.equal(set.status, 200);
    const { data } = await cloud.control('GET', 'slack/status');
    const status = Object.values(data)[0];
    assert.ok(status && status.status_expiration > 0, JSON.stringify(data));
  });

  test('the plan phase commits two new tasks', async () => {
    const { session } = app;
    await session.waitForText('Plan Phase', { css: '[data-test="phase-label"]' });
    for (const task of TASKS) {
      await session.click('[data-test="task-open"]');
      await session.type('[data-test="task-input"]', task);
      await session.click('[data-test="task-save"]');
      await session.waitForText(task, { css: '[data-tour="task-list"]' });
    }
    await session.click('[data-test="start-breathing"]');
    await session.waitForText('Breathing Exercise', { css: '[data-test="phase-label"]' });
    const [commit] = answered(await requests({ method: 'POST', path: `/api/v1/sessions/${SESSION}/tasks` }));
    assert.equal(commit.body.id.length, 2);
    const [target] = answered(await requests({ method: 'PUT', path: `/api/v1/scores/${participation.id}/target` }));
    assert.deepEqual(target.body, { score: 8 });
  });

  test('skipping the breathing exercise starts the attack phase and its countdown', async () => {
    const { session } = app;
    await session.click('[data-test="skip"]');
    await session.click('[data-test="skip-confirm"]');
    await session.waitForSelector('[data-test="attack-header"]');
    const [phase] = answered(await requests({ method: 'PUT', path: `/api/v1/scores/${participation.id}/phase` }));
    assert.deepEqual(phase.body, { phase: 'attack' });
    // The first visit's tour: through to the end.
    for (let step = 0; step < 4; step++) await session.click('[data-test="tour-next"]');
    await waitFor(async () => !(await session.execute(`return !!document.querySelector('[data-test="tour"]')`)), 'the tour to close');

    const first = await session.text('[data-test="countdown"]');
    assert.match(first, /^00:0[45]:\d\d$/);
    await waitFor(async () => (await session.text('[data-test="countdown"]')) !== first, 'the countdown to tick');
  });

  test('presence samples fill the timeline and reach the backend', async () => {
    const record = await waitFor(async () => {
      const records = await store('presences');
      const mine = Array.isArray(records) ? records.find((r) => Number(r.pSessionId) === participation.id) : undefined;
      return mine && mine.presence.includes(SCORE) ? mine : false;
    }, 'a recorded slot with the camera’s score');
    // The plan and the breathing count as present (100); the attack records the camera's score,
    // a slot that spans the change holds a mix of both.
    const recorded = record.presence.filter((v) => v !== null);
    assert.equal(recorded[0], 100, JSON.stringify(record));
    assert.equal(recorded.at(-1), SCORE, JSON.stringify(record));
    assert.ok(recorded.every((v) => v >= SCORE && v <= 100), JSON.stringify(record));
    const data = await waitFor(
      async () => answered(await requests({ method: 'PUT', path: `/api/v1/scores/${participation.id}/data` })).find((r) => r.body.data.presence.includes(SCORE)),
      'the presence record PUT',
    );
    assert.equal(data.body.data.pSessionId, participation.id);
    const report = await waitFor(
      async () => answered(await requests({ method: 'PUT', path: `/api/v1/scores/${participation.id}/presence` })).find((r) => r.body.score > 0),
      'a presence report',
      25000,
    );
    assert.ok(report.body.score <= 100);
    const starts = app.presenceLog().filter((e) => e.event === 'start');
    assert.deepEqual(starts.map((e) => e.args), [['0']]);
  });

  test('a task ticked in the mini window reaches the backend and the main task card', async () => {
    const { session } = app;
    await session.click('[data-test="open-mini"]');
    await waitFor(async () => (await labels()).includes('mini'), 'the mini window');
    await session.useWindow('mini');
    await session.waitForSelector('[data-route="mini-id"]');
    const shown = await waitFor(async () => {
      const text = await session.text('[data-test="mini-countdown"]').catch(() => '');
      return /^0[45]:\d\d$/.test(text) ? text : false;
    }, 'the mini countdown');
    await waitFor(async () => (await session.text('[data-test="mini-countdown"]')) !== shown, 'the mini countdown to tick');
    await waitFor(async () => parseFloat(await session.text('[data-test="mini-presence"]')) > 0, 'the presence score in the mini window');
    await session.click('[data-test="mini-tab-tasks"]');
    const taskId = await waitFor(
      () => session.execute(`const box = document.querySelector('[data-test="mini-tasks"] input[data-task]'); return box ? box.dataset.task : false`),
      'the own tasks in the mini window',
    );
    await session.click(`[data-test="mini-tasks"] input[data-task="${taskId}"]`);
    const put = await waitFor(async () => answered(await requests({ method: 'PUT', path: `/api/v1/tasks/${taskId}` }))[0], 'the task PUT');
    assert.deepEqual(put.body, { is_completed: true });

    await session.useWindow('main');
    await waitFor(
      () => session.execute(`return [...document.querySelectorAll('#session-task [data-test="task"]')].some((row) => row.querySelector('input').checked)`),
      'the tick in the main task card',
    );
    await session.useWindow('mini');
    await session.click('[data-test="open-main"]');
    await session.useWindow('main');
    const visible = async (label) => {
      const answer = await session.invoke('plugin:window|is_visible', { label });
      assert.equal(answer.ok, true, JSON.stringify(answer));
      return answer.value;
    };
    await waitFor(async () => (await visible('main')) && !(await visible('mini')), 'main shown and mini hidden');
    await waitFor(() => session.execute('return document.visibilityState === "visible"'), 'the main page to be visible');
  });

  test('the celebration sends complete, actual and data in order and returns to the lobby', async () => {
    const { session } = app;
    await session.waitForSelector('[data-test="celebrate"]', 90000);
    await session.click('[data-test="celebrate"]');
    await session.waitForRoute(`/session/celebrate/${participation.id}`);
    const since = Date.now();
    await session.click('[data-test="complete-session"], [data-action="complete-session"]');
    await session.waitForRoute('/lobby');
    const puts = (await requests({ method: 'PUT', path: `/api/v1/scores/${participation.id}/*` }))
      .filter((r) => ['complete', 'actual', 'data'].includes(r.path.split('/').pop()));
    const tail = puts.slice(-3).map((r) => r.path.split('/').pop());
    assert.deepEqual(tail, ['complete', 'actual', 'data']);
    void since;
  });

  test('after leaving, nothing is blocked', async () => {
    const sockets = () => require('node:child_process').execFileSync('ss', ['-ltnp']).toString();
    await waitFor(async () => !(await listening(PAC_PORT)), `the auto-configuration server to stop listening ${sockets()}`);
    await waitFor(async () => !(await listening(MITM_PORT)), `the intercepting proxy to stop listening ${sockets()}`);
    assert.equal(systemProxy(app).enabled, false);
    assert.equal(await command('check_proxy_status'), false);
    const direct = await curlAs('DIRECT', url('one.test'), { cacert: certs.caFile });
    assert.equal(direct.status, 200, direct.verbose);
    assert.ok(direct.body.includes(ORIGIN_MARKER));
  });

  test('signing out returns to the sign-in page', async () => {
    await signOut(app);
    await app.session.waitForText('Sign in with your Corvane account to continue.');
  });

  test('the settings store, the log and the request log tell the same story', async () => {
    const file = JSON.parse(readFileSync(path.join(app.home.dataDir, 'store.json'), 'utf8'));
    for (const key of ['corvane_access_token', 'corvane_refresh_token', 'slack_access_token']) assert.ok(!(key in file), `${key} in store.json`);
    assert.equal(file.user, undefined);
    const log = appLog();
    for (const secret of [accessToken, slackToken, cloud.oauthClientSecret]) assert.ok(!log.includes(secret), 'a secret in the log');
    assert.doesNotMatch(log, /Bearer /);
    void DEMO_USER_ID;
  });
});
