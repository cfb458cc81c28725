// Task lists, the OKR import, the dashboard's music library and the lobby's date filter in the
// real app against the demo cloud: a huddle task imported from "External Tasks" in the plan phase
// and again during the attack phase, the celebration's read-only list, a track listed and
// downloaded outside a session, a filter day chosen in the date picker.
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { waitFor } from './lib/app.mjs';
import { endDemo, openLobby, openMain, startSignedIn } from './lib/demo.mjs';
import { joinToPlan, planToAttack } from './lib/session.mjs';
import { pickDate, ymd } from './lib/ui.mjs';

const SESSION = 3; // "Design Review Focus": standard, started 10 minutes before 13:00, 90 minutes
const SESSION_END_AFTER_13 = 80 * 60 * 1000;
const LEFT_AT_JOIN_S = 290; // under 300: the attack phase offers the celebration at once
const PLAN_IMPORT = { id: 'T-8822', title: 'Review the colour tokens' };
const ATTACK_IMPORT = { id: 'T-8823', title: 'Reply to the accessibility audit' };

describe('task lists, the music library and the lobby date filter', () => {
  let cloud;
  let app;
  let at13;

  before(async () => {
    // The OKR integration was switched on earlier: signing in synchronises the organisation.
    ({ cloud, app, clock: at13 } = await startSignedIn({ at: '13:00', options: { store: { pellory_enabled: true } } }));
  });

  after(() => endDemo({ cloud, app }));

  const rowsText = (css) => app.session.execute(`return [...document.querySelectorAll(arguments[0])].map((row) => row.querySelector('[data-task-text]').innerText.trim())`, [css]);
  const answered = async (filter) => (await cloud.requests(filter)).filter((r) => typeof r.status === 'number');

  // Opens "External Tasks" from the list `list`, ticks the priority and adds it; answers the bulk request.
  async function importPriority(list, priority) {
    const { session } = app;
    const before = (await answered({ method: 'POST', path: '/api/v1/tasks/bulk' })).length;
    await session.click(`${list} [data-action="external-tasks"]`);
    await session.waitForSelector(`[data-external-tasks] [data-priority="${priority.id}"]`);
    await session.click(`[data-priority="${priority.id}"] [data-priority-tick]`);
    return {
      async add() {
        await session.click('[data-action="add-selected"]');
        await session.waitForGone('[data-external-tasks]');
        const [bulk] = (await answered({ method: 'POST', path: '/api/v1/tasks/bulk' })).slice(before);
        return bulk;
      },
    };
  }

  test('the dashboard opens the music library: the catalogue is listed and a track downloads', async () => {
    const { session } = app;
    await openMain(app);
    await session.click('[data-stats] [data-action="music-library"]');
    await waitFor(() => session.execute("return document.querySelectorAll('[data-test=\"track-list\"] [data-track]').length === 3"), 'the three demo tracks');
    const titles = await session.execute(`return [...document.querySelectorAll('[data-track] .title')].map((t) => t.innerText.trim())`);
    assert.deepEqual(titles, ['Rain on the Window', 'Low Hum', 'Bright Focus']);
    await session.click('[data-track="2"] [data-test="download"]');
    await session.waitForSelector('[data-track="2"] [data-test="play"]');
    assert.ok(existsSync(path.join(app.home.dataDir, 'audio', 'low-hum.wav')), 'the downloaded file in the audio folder');
    await session.click('[data-test="tab-mine"]');
    await waitFor(
      async () => JSON.stringify(await session.execute(`return [...document.querySelectorAll('[data-track]')].map((t) => t.dataset.track)`)) === '["2"]',
      'My Music to list the downloaded track',
    );
    await session.click('[data-test="tab-library"]');
    await session.click('[role="dialog"][aria-label="Music"] [aria-label="Close"]');
  });

  test('the lobby filter chooses its day in the date picker, never a past one', async () => {
    const { session } = app;
    await openLobby(app);
    await session.click('[data-action="filters"]');
    const today = new Date();
    await session.click('[data-filter-popover] [data-date-field]');
    await session.waitForSelector('[data-date-panel]');
    const yesterday = new Date(today.getFullYear(), today.getMonth(), today.getDate() - 1);
    if (yesterday.getMonth() === today.getMonth()) {
      assert.equal(await session.execute(`return document.querySelector('[data-date-panel] [data-date="${ymd(yesterday)}"]').disabled`), true);
    }
    await session.click('[data-filter-popover] [data-date-field]');
    const tomorrow = new Date(today.getFullYear(), today.getMonth(), today.getDate() + 1);
    await cloud.clearRequests();
    await pickDate(session, '[data-filter-popover]', tomorrow, today);
    await session.click('[data-filter-popover] [data-action="apply"]');
    const fetched = await waitFor(async () => (await answered({ method: 'GET', path: '/api/v1/sessions' })).at(-1), 'the filtered list request');
    assert.equal(fetched.query.date, ymd(tomorrow));
    await session.click('[data-filter-popover] [data-action="clear"]');
    await session.click('[data-action="filters"]');
  });

  test('the plan phase imports a huddle task from External Tasks into its list', async () => {
    const { session } = app;
    await cloud.clock({ now: at13.getTime() + SESSION_END_AFTER_13 - LEFT_AT_JOIN_S * 1000, running: true });
    await joinToPlan(app, SESSION);
    const list = '[data-tour="task-list"]';
    await waitFor(async () => (await rowsText(`${list} [data-task]`)).length > 0, 'the user’s tasks');
    const importing = await importPriority(list, PLAN_IMPORT);
    // The first huddle (daily) lists today's priorities of the demo user.
    const offered = await session.execute(`return [...document.querySelectorAll('[data-priority]')].map((row) => row.dataset.priority)`);
    assert.deepEqual(offered, ['T-8821', 'T-8822', 'T-8823']);
    const bulk = await importing.add();
    assert.deepEqual(bulk.body, { tasks: [{ context: PLAN_IMPORT.title, source: 'pellory', source_id: PLAN_IMPORT.id }] });
    await waitFor(async () => (await rowsText(`${list} [data-task]`))[0] === PLAN_IMPORT.title, 'the imported task at the top of the list');
    const imported = `${list} [data-task]:first-child`;
    assert.equal(await session.execute(`return !!document.querySelector(arguments[0] + ' [data-source]')`, [imported]), true);
    await session.click(`${imported} [data-task-tick]`);
    await session.waitForText('Task 1 /', { css: `${list} [data-task-count]` });
  });

  test('during the attack phase an import joins the session and shows in the card at once', async () => {
    const { session } = app;
    await planToAttack(app, {
      async onTour() {
        // The first step shows its picture of the presence card.
        await session.waitForText('Presence Overview', { css: '[data-test="tour-title"]' });
        await session.waitForSelector('[data-test="tour"] [data-test="tour-picture"]');
      },
    });
    const [commit] = await answered({ method: 'POST', path: `/api/v1/sessions/${SESSION}/tasks` });
    const card = '#session-task';
    await waitFor(async () => JSON.stringify(await rowsText(`${card} [data-task]`)) === JSON.stringify([PLAN_IMPORT.title]), 'the committed task in the card');
    assert.equal(commit.body.id.length, 1);
    const importing = await importPriority(card, ATTACK_IMPORT);
    const bulk = await importing.add();
    assert.deepEqual(bulk.body, { tasks: [{ context: ATTACK_IMPORT.title, source: 'pellory', source_id: ATTACK_IMPORT.id }], session_id: String(SESSION) });
    await waitFor(
      async () => JSON.stringify(await rowsText(`${card} [data-task]`)) === JSON.stringify([ATTACK_IMPORT.title, PLAN_IMPORT.title]),
      'the imported task in the card',
    );
    // The backend keeps it as a task of this session: a fresh read lists it too.
    const { body } = await cloud.api('GET', `sessions/${SESSION}/tasks?scope=user`);
    assert.deepEqual(body.data.map((t) => t.context).sort(), [ATTACK_IMPORT.title, PLAN_IMPORT.title].sort());
    await session.click(`${card} [data-task]:first-child [data-task-tick]`);
    await waitFor(() => session.execute(`return document.querySelector('${card} [data-task]:first-child').classList.contains('struck')`), 'the ticked task struck through');
  });

  test('the celebration shows the participation’s tasks read-only', async () => {
    const { session } = app;
    await session.click('[data-test="celebrate"]');
    await session.waitForRoute(/^\/session\/celebrate\/\d+$/);
    await session.waitForSelector('[data-test="celebration-tasks"] [data-task]');
    const shown = await session.execute(`
      const list = document.querySelector('[data-test="celebration-tasks"]');
      return {
        count: list.querySelector('[data-task-count]').innerText.trim(),
        external: !!list.querySelector('[data-action="external-tasks"]'),
        menus: list.querySelectorAll('[data-action="task-menu"]').length,
        ticked: [...list.querySelectorAll('[data-task-tick]')].map((box) => box.checked).sort(),
      };`);
    assert.deepEqual(shown, { count: 'Task 1 / 2', external: false, menus: 0, ticked: [false, true] });
    await session.click('[data-test="celebration-tasks"] [data-task-tick]:not(:checked)');
    assert.equal(await session.execute(`return document.querySelector('[data-test="celebration-tasks"] [data-task-tick]:not(:checked)') !== null`), true);
  });
});
