// The main road, driven like a user in the real app against the demo services: launch, sign in,
// dashboard, lobby, join a live session that blocks three sites (one given by a page address) and snoozes Slack, plan two tasks,
// skip the breathing, the countdown with presence samples, the mini window, the celebration and
// back to the lobby, sign out. Real clients (curl, headless Chromium) prove the blocking.
import assert from 'node:assert/strict';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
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
  tunnelGet,
} from './lib/blocking.mjs';
import { DEMO_USER_ID } from './lib/cloud.mjs';
import { demoUpdaterEnv, endDemo, openLobby, openMain, signIn, signOut, startDemo } from './lib/demo.mjs';
import { openMini, planTasks, windowLabels } from './lib/session.mjs';
import { watchToasts } from './lib/ui.mjs';

const SESSION = 3; // "Design Review Focus": standard, started 10 minutes before 13:00, 90 minutes
const SESSION_END_AFTER_13 = 80 * 60 * 1000;
const LEFT_AT_JOIN_S = 345; // the countdown passes 300 (the celebrate offer) while the test runs
const PAC_PORT = 50001;
const MITM_PORT = 50000;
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
  let refreshToken;
  let attackStartSeconds;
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
  const appLog = () => app.home.log();
  const requests = (filter) => cloud.requests(filter);
  const answered = (list) => list.filter((r) => r.status);

  before(async () => {
    work = mkdtempSync(path.join(os.tmpdir(), 'tarnwell-e2e-mainroad-'));
    certs = makeOriginCertificates(path.join(work, 'origin'), ['one.test', 'www.one.test', 'two.test', 'www.two.test', 'three.test', 'www.three.test', 'allowed.test', 'localhost']);
    origin = await startOrigin(certs);
    chromium = findChromium();
    ({ cloud, app, clock: at13 } = await startDemo({
      at: '13:00',
      options: async (demo) => {
        // Slack was connected earlier: its token is in the store (the store moves it to the keychain).
        slackToken = (await demo.control('POST', 'tokens', { user_id: DEMO_USER_ID, kind: 'slack' })).slack_token;
        return {
          store: { slack_access_token: slackToken },
          env: {
            // The relay trusts the local origin as a system root, the way it trusts public sites.
            SSL_CERT_FILE: certs.bundleFile,
            // The updater asks the demo cloud's release feed (no release: it hands over at once).
            ...demoUpdaterEnv(demo),
          },
        };
      },
    }));
  });

  after(async () => {
    await endDemo({ cloud, app });
    if (origin) await origin.close();
    if (work) rmSync(work, { recursive: true, force: true });
  });

  test('the launch goes from the updater to the sign-in page in main', async () => {
    assert.equal(await openMain(app), '/');
    await app.session.waitForText('Sign in with your Corvane account to continue.');
    // The updater was shown first with main hidden behind it, then handed over and closed itself.
    await waitFor(async () => (await windowLabels(app.session)).join() === 'main', 'the updater window to close');
    await app.session.useWindow('main');
    const lines = appLog().split('\n');
    const at = (text) => lines.findIndex((l) => l.includes(text));
    const road = [at('window updater created (/updater/, shown)'), at('window main created (/, hidden)'), at('window updater closed')];
    assert.ok(road.every((i) => i >= 0) && road[0] < road[2] && road[1] < road[2], appLog());
    // A build with the updater (and a demo cloud that signs releases) asked the release feed
    // first; there is no release.
    if (cloud.ready.updater_public_key && !appLog().includes('plugin:updater|check is not available')) {
      const [feed] = answered(await requests({ method: 'GET', path: '/releases/linux/latest.json' }));
      assert.equal(feed?.status, 204, appLog());
    }
  });

  test('signing in through the account platform opens the dashboard', async () => {
    await signIn(app);
    await app.session.waitForText('Ava');
    accessToken = await store('corvane_access_token');
    refreshToken = await store('corvane_refresh_token');
    assert.equal(typeof accessToken, 'string');
    assert.equal((await store('user')).id, DEMO_USER_ID);
  });

  test('the lobby lists the live session', async () => {
    await openLobby(app);
    await app.session.waitForSelector(`${sessionCard(SESSION)}[data-status="ongoing"] [data-action="join"]`);
  });

  test('joining with two blocked sites and Slack snoozed starts the blocking', async () => {
    const { session } = app;
    await session.click(`${sessionCard(SESSION)} [data-action="join"]`);
    await session.waitForSelector('[data-join-session][data-status="ongoing"]');
    // The user's own blocklist with three sites; one is given by a page, which blocks its whole site.
    await session.click('[data-action="blocker"]');
    await session.click('[data-panel="blocker"] [data-mode="custom"]');
    await session.click('[data-panel="blocker"] [data-action="edit-list"]');
    await session.type('[data-tag-input]', 'one.test\uE007');
    await session.type('[data-tag-input]', 'https://www.two.test/\uE007');
    await session.waitForText('www.two.test', { css: '[data-url-tags]' });
    const toasts = await watchToasts(session);
    await session.type('[data-tag-input]', 'three.test/news\uE007');
    await session.waitForText('three.test/news', { css: '[data-url-tags]' });
    await toasts.seen('Blocking works on whole sites: "three.test/news" blocks all of three.test.');
    await session.click('[data-panel="blocker"] [data-action="save"]');
    await session.waitForSelector('[data-panel="blocker"] [data-mode="custom"]:checked');
    await session.click('[data-panel="blocker"] [data-action="save"]');
    await session.waitForSelector('[data-panel="default"]');
    // Slack is among the apps to snooze.
    await session.click('[data-action="snoozer"]');
    assert.equal(await session.execute(`return document.querySelector('[data-snooze="slack"]').checked`), true);
    await session.click('[data-panel="snoozer"] [data-action="save"]');
    assert.equal(await session.execute(`return document.querySelector('[data-switch="blocker"]').getAttribute('aria-checked') === 'true'`), true);
    assert.equal(await session.execute(`return document.querySelector('[data-switch="snooze"]').getAttribute('aria-checked') === 'true'`), true);

    // A little under six minutes before the session ends.
    await cloud.clock({ now: at13.getTime() + SESSION_END_AFTER_13 - LEFT_AT_JOIN_S * 1000, running: true });
    await session.click('[data-action="get-started"]');
    await session.waitForRoute(`/session/${SESSION}`);

    const [join] = await waitFor(async () => answered(await requests({ method: 'POST', path: `/api/v1/sessions/${SESSION}/participants` })), 'the join');
    assert.ok(join.status < 300, `join answered ${join.status}`);
    assert.equal(join.body.website_blocker_enabled, true);
    assert.deepEqual(join.body.website_blocker.urls, ['one.test', 'https://www.two.test/', 'three.test/news']);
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
    // The leaf is signed first; the auto-config server, the intercepting proxy and the system
    // setting then start together, so only their place after the signing is fixed.
    const lines = appLog().split('\n');
    const at = (re) => lines.findIndex((l) => re.test(l));
    const signed = at(/sign-csr|generate_new_keypair/);
    const started = [
      ['start_pac_server', at(/\[tarnwell_lib::script::pac\].*Server Starting/)],
      ['start_mitm', at(/\[tarnwell_lib::script::test_mitm\].*Proxy listening/)],
      ['enable_proxy', at(/\[tarnwell_lib::script::proxy::macos_only\].*Chrome proxy settings updated/)],
    ];
    assert.ok(signed >= 0, `no log line for generate_new_keypair:\n${appLog()}`);
    for (const [name, index] of started) {
      assert.ok(index >= 0, `no log line for ${name}:\n${appLog()}`);
      assert.ok(index > signed, `${name} started before generate_new_keypair:\n${appLog()}`);
    }
  });

  test('curl with the system proxy script gets the block page for blocked hosts and reaches allowed ones', async () => {
    installedRoot = await command('get_certificate_path');
    assert.equal(await command('check_certificate'), 'OK');
    const targets = [url('one.test'), url('www.two.test'), url('allowed.test'), `${url('three.test')}sports`];
    const [one, two, allowed, three] = await pacRoutes(pacUrl, targets);
    assert.equal(one, `PROXY 127.0.0.1:${MITM_PORT}; DIRECT`);
    assert.equal(two, `PROXY 127.0.0.1:${MITM_PORT}; DIRECT`);
    assert.equal(three, `PROXY 127.0.0.1:${MITM_PORT}; DIRECT`);
    assert.equal(allowed, 'DIRECT');

    for (const [route, target] of [[one, targets[0]], [two, targets[1]], [three, targets[3]]]) {
      const got = await curlAs(route, target, { cacert: installedRoot });
      assert.equal(got.status, 403, `${target}: ${got.verbose}`);
      assert.ok(got.body.includes(`<title>${BLOCK_TITLE}</title>`), got.body.slice(0, 300));
    }
    const direct = await curlAs(allowed, targets[2], { cacert: certs.caFile });
    assert.equal(direct.status, 200, direct.verbose);
    assert.ok(direct.body.includes(ORIGIN_MARKER));

    // An allowed host sent to the intercepting proxy is relayed to the real server. The proxy
    // answers every tunnel with its blocked-sites certificate, signed by the installed root, so
    // only the name check is left out.
    const relayed = await curlAs(`PROXY 127.0.0.1:${MITM_PORT}`, url('localhost'), { insecure: true });
    assert.equal(relayed.status, 200, relayed.verbose);
    assert.ok(relayed.body.includes(`${ORIGIN_MARKER}>served for localhost:${origin.port}`), relayed.body);
    const tunnel = await tunnelGet(`127.0.0.1:${MITM_PORT}`, url('localhost'), { cacert: installedRoot });
    assert.equal(tunnel.authorized, true, tunnel.authorizationError);
    assert.deepEqual(tunnel.altNames.sort(), ['one.test', 'three.test', 'two.test', 'www.one.test', 'www.three.test', 'www.two.test']);
    assert.equal(tunnel.status, 200);
    assert.ok(tunnel.body.includes(ORIGIN_MARKER));
    assert.match(appLog(), new RegExp(`ALLOW CONNECT to localhost:${origin.port}`));
    assert.match(appLog(), /BLOCK CONNECT \(show page\) to one\.test/);
    assert.match(appLog(), /BLOCK CONNECT \(show page\) to www\.two\.test/);
    assert.match(appLog(), /BLOCK CONNECT \(show page\) to three\.test/);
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

    // A web page cannot run the script to read the blocked sites: it is served as nosniff.
    const { createServer } = await import('node:http');
    const page = `<!doctype html><html><body><script src="http://127.0.0.1:${PAC_PORT}/proxy.pac"></script>
      <script>document.body.setAttribute('data-pac', typeof FindProxyForURL);</script></body></html>`;
    const pages = createServer((req, res) => res.writeHead(200, { 'content-type': 'text/html' }).end(page));
    await new Promise((resolve) => pages.listen(0, '127.0.0.1', resolve));
    try {
      const snooping = await chromiumDump(chromium.program, { home, pacUrl, url: `http://pages.test:${pages.address().port}/` });
      assert.match(snooping.dom, /data-pac="undefined"/, `${snooping.dom.slice(0, 500)}\n${snooping.log.slice(-2000)}`);
    } finally {
      await new Promise((resolve) => pages.close(resolve));
    }
  });

  test('Slack was snoozed for the length of the participation', async () => {
    const [set] = await waitFor(async () => answered(await requests({ service: 'slack', method: 'POST', path: '/api/users.profile.set' })), 'the Slack status');
    assert.equal(set.status, 200);
    const { data } = await cloud.control('GET', 'slack/status');
    const status = Object.values(data)[0];
    // Snoozed until the end of the participation's length, in Unix seconds.
    const until = Date.parse(status?.set_at) / 1000 + participation.duration * 60;
    assert.ok(status && Math.abs(status.status_expiration - until) < 120, JSON.stringify({ data, duration: participation.duration }));
  });

  test('the plan phase commits two new tasks', async () => {
    const { session } = app;
    await session.waitForText('Plan Phase', { css: '[data-test="phase-label"]' });
    await planTasks(app, TASKS);
    await session.click('[data-test="start-breathing"]');
    await session.waitForText('Breathing Exercise', { css: '[data-test="phase-label"]' });
    const [commit] = answered(await requests({ method: 'POST', path: `/api/v1/sessions/${SESSION}/tasks` }));
    assert.equal(commit.body.id.length, 2);
    const [target] = answered(await requests({ method: 'PUT', path: `/api/v1/scores/${participation.id}/target` }));
    assert.deepEqual(target.body, { score: 8 });
  });

  test('skipping the breathing exercise starts the attack phase and its countdown', async () => {
    const { session } = app;
    // "Get Ready!" covers the page while the introduction plays (where audio plays at all).
    await waitFor(
      () => session.execute(`return !document.querySelector('[data-test="get-ready"]')`),
      'the introduction to the breathing exercise to end',
      30000,
    );
    assert.notEqual(await session.text('[data-test="breath-text"]'), '');
    await session.click('[data-test="skip"]');
    await session.click('[data-action="skip-confirm"]');
    await session.waitForSelector('[data-test="attack-header"]');
    const [phase] = answered(await requests({ method: 'PUT', path: `/api/v1/scores/${participation.id}/phase` }));
    assert.deepEqual(phase.body, { phase: 'attack' });
    // The first visit's tour: through to the end.
    for (let step = 0; step < 4; step++) await session.click('[data-test="tour-next"]');
    await session.waitForGone('[data-test="tour"]');

    const seconds = (text) => text.split(':').reduce((sum, part) => sum * 60 + Number(part), 0);
    const first = await waitFor(async () => {
      const text = await session.text('[data-test="countdown"]');
      return /^00:0[3-5]:\d\d$/.test(text) ? text : false;
    }, 'the countdown of the last minutes');
    attackStartSeconds = seconds(first);
    if (attackStartSeconds > 300) await session.waitForText('Time Remaining', { css: '.countdown' });
    const next = await waitFor(async () => {
      const text = await session.text('[data-test="countdown"]');
      return text !== first ? text : false;
    }, 'the countdown to tick');
    assert.ok(seconds(next) < attackStartSeconds, `${first} -> ${next}`);
    assert.match(appLog(), /\[start_timer\] initial_seconds=\d+/);
  });

  test('presence samples fill the timeline and reach the backend', async () => {
    // Off macOS the page's own face detector samples the camera (WebKit's mock camera under
    // automation: a test pattern, no face). The plan and the breathing count as present (100).
    const samples = (r) => r.presence.filter((v) => v !== null);
    const record = await waitFor(async () => {
      const records = await store('presences');
      const mine = Array.isArray(records) ? records.find((r) => Number(r.pSessionId) === participation.id) : undefined;
      return mine && samples(mine).length >= 2 ? mine : false;
    }, 'recorded presence slots');
    const recorded = samples(record);
    assert.equal(recorded[0], 100, JSON.stringify(record));
    assert.ok(recorded.every((v) => typeof v === 'number' && v >= 0 && v <= 100), JSON.stringify(record));
    const data = await waitFor(
      async () => answered(await requests({ method: 'PUT', path: `/api/v1/scores/${participation.id}/data` })).find((r) => samples(r.body.data).length >= 2),
      'the presence record PUT',
    );
    assert.equal(data.body.data.pSessionId, participation.id);
    const report = await waitFor(
      async () => answered(await requests({ method: 'PUT', path: `/api/v1/scores/${participation.id}/presence` }))[0],
      'a presence report',
      25000,
    );
    assert.ok(report.body.score >= 0 && report.body.score <= 100);
  });

  test('a task ticked in the mini window reaches the backend and the main task card', async () => {
    const { session } = app;
    await openMini(app);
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

    const ticked = await session.execute(`return document.querySelector('[data-test="mini-tasks"] input[data-task="${taskId}"]').closest('label').innerText.trim()`);
    assert.ok(TASKS.includes(ticked), ticked);
    await session.useWindow('main');
    // The main window is hidden behind the mini window, its session page still running.
    await waitFor(
      () =>
        session.execute(
          `const row = [...document.querySelectorAll('#session-task [data-task]')].find((r) => r.innerText.includes(arguments[0]));
           return !!row && row.querySelector('input[data-task-tick]').checked && row.classList.contains('struck');`,
          [ticked],
        ),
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
    // Five minutes before the end the offer to celebrate replaces "Time Remaining".
    await session.waitForSelector('[data-test="celebrate"]', 90000);
    if (attackStartSeconds > 300) {
      await waitFor(() => appLog().includes('Sending notification: Session Almost Complete! 🎉 - Only 5 minutes left! Time to celebrate your great work!'), 'the five-minute notification');
    }
    await session.click('[data-test="celebrate"]');
    await session.waitForRoute(`/session/celebrate/${participation.id}`);
    const [phase] = answered(await requests({ method: 'PUT', path: `/api/v1/scores/${participation.id}/phase` })).slice(-1);
    assert.deepEqual(phase.body, { phase: 'celebrate' });
    // One task of two done, presence high: the summary and its message.
    await session.waitForSelector('[data-test="points"]');
    assert.match(await session.text('[data-test="target"]'), /You expected focus & Flow score was : 8$/);
    await session.click('[data-test="complete-session"]');
    await session.waitForRoute('/lobby');

    const mine = (await requests({ method: 'PUT', path: `/api/v1/scores/${participation.id}/*` })).map((r) => ({ ...r, last: r.path.split('/').pop() }));
    const celebrate = mine.findIndex((r) => r.last === 'phase' && r.body.phase === 'celebrate');
    const closing = mine.slice(celebrate + 1).filter((r) => ['complete', 'actual', 'data'].includes(r.last));
    assert.deepEqual(closing.map((r) => r.last), ['complete', 'actual', 'data']);
    assert.ok(closing.every((r) => r.status === 200), JSON.stringify(closing.map((r) => r.status)));
    assert.deepEqual(closing[1].body, { score: 8 });
    const record = (await store('presences')).find((r) => Number(r.pSessionId) === participation.id);
    assert.deepEqual(closing[2].body, { data: record });
    assert.equal(typeof record.celebrateIndex, 'number');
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
    // The store file: the session's choices and presence record; no account and no credential.
    const file = await waitFor(() => {
      const text = readFileSync(path.join(app.home.dataDir, 'store.json'), 'utf8');
      const parsed = JSON.parse(text);
      return parsed.user === undefined ? { parsed, text } : false;
    }, 'the signed-out store on disk');
    for (const key of ['corvane_access_token', 'corvane_refresh_token', 'slack_access_token', 'organization', 'active_session_id']) {
      assert.ok(!(key in file.parsed), `${key} in store.json`);
    }
    for (const secret of [accessToken, refreshToken, slackToken].filter(Boolean)) assert.ok(!file.text.includes(secret), 'a credential in store.json');
    assert.equal(file.parsed.blocker_presets, 'custom');
    assert.deepEqual(file.parsed.blocklist, { urls: ['one.test', 'https://www.two.test/', 'three.test/news'] });
    assert.equal(file.parsed.fresh, false, 'the attack tour was seen');
    const [record] = file.parsed.presences;
    assert.equal(Number(record.pSessionId), participation.id);
    assert.ok(record.presence.some((v) => typeof v === 'number'));

    // The log: the road's milestones, and never a token, a secret or an authorization header.
    const log = appLog();
    for (const secret of [accessToken, refreshToken, slackToken, cloud.oauthClientSecret].filter(Boolean)) {
      assert.ok(!log.includes(secret), 'a secret in the log');
    }
    assert.doesNotMatch(log, /Bearer |authorization/i);
    assert.doesNotMatch(log, /\[ERROR\](?!.*(Update failed|Failed to send|notification))/, 'an unexpected error in the log');

    // The backend saw the participation's calls in the road's order, none refused.
    const all = await requests();
    const order = [
      ['POST', `/api/v1/sessions/${SESSION}/participants`],
      ['GET', `/api/v1/sessions/${SESSION}`],
      ['POST', '/api/v1/sign-csr'],
      ['GET', '/api/v1/tasks'],
      ['POST', '/api/v1/tasks'],
      ['POST', `/api/v1/sessions/${SESSION}/tasks`],
      ['PUT', `/api/v1/scores/${participation.id}/target`],
      ['PUT', `/api/v1/scores/${participation.id}/phase`],
      ['PUT', `/api/v1/scores/${participation.id}/data`],
      // (presence reports go out every 10 s, so where they fall against the tick is timing)
      ['PUT', `/api/v1/tasks/:id`],
      ['PUT', `/api/v1/scores/${participation.id}/phase`],
      ['GET', `/api/v1/scores/${participation.id}/summary`],
      ['PUT', `/api/v1/scores/${participation.id}/complete`],
      ['PUT', `/api/v1/scores/${participation.id}/actual`],
      ['PUT', `/api/v1/scores/${participation.id}/data`],
    ];
    const matches = (r, [method, route]) =>
      r.service === 'backend' && r.method === method && new RegExp(`^${route.replace(':id', '\\d+')}$`).test(r.path);
    let from = 0;
    for (const step of order) {
      const found = all.findIndex((r, i) => i >= from && matches(r, step));
      assert.ok(found >= 0, `${step.join(' ')} after request ${from} in ${JSON.stringify(all.map((r) => `${r.method} ${r.path}`))}`);
      from = found + 1;
    }
    const refused = all.filter((r) => r.service !== 'control' && (r.status === 401 || r.status === 403 || r.status >= 500 || typeof r.status !== 'number'));
    const around = (r) => all.slice(Math.max(0, all.indexOf(r) - 6), all.indexOf(r) + 3).map((x) => `${x.time} ${x.method} ${x.path} ${x.status} ${x.headers?.authorization ?? '-'}`);
    assert.deepEqual(refused.map((r) => `${r.method} ${r.path} ${r.status}`), [], JSON.stringify(refused.map(around), null, 1));
    assert.ok(all.every((r) => !JSON.stringify(r).includes(accessToken)), 'a token in the request log');
  });
});
