// The dashboard and the session detail panels with the real pages and the demo cloud: the
// signed-in user's standing and history, editing one occurrence of a series, deleting a series.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { waitFor } from './lib/app.mjs';
import { endDemo, openLobby, openMain, startSignedIn } from './lib/demo.mjs';
import { typeInto, watchToasts, ymd } from './lib/ui.mjs';

// The demo user lives in Asia/Manila, and so does her machine here: the days this test reckons with
// the machine's clock are hers.
process.env.TZ = 'Asia/Manila';

// Closes the side panel and waits until it and its backdrop are gone.
async function closePanel(session) {
  await session.click('[data-side-panel] [data-action="close-panel"]');
  await session.waitForGone('[data-side-panel]');
}

// Clicks the shown toasts away, as a user does before reaching what they cover.
async function dismissToasts(session) {
  while (await session.execute("return !!document.querySelector('.toaster .toast')")) await session.click('.toaster .toast');
}

// The history table as shown: one list of cell texts per row.
const historyRows = (session) =>
  session.execute(`return [...document.querySelectorAll('[data-history] [data-row]')].map((row) => [...row.cells].slice(0, 5).map((cell) => cell.innerText.trim()))`);

// The lobby's cards as shown: [[id, name], ...] in list order.
const lobbyCards = (session) =>
  session.execute(`return [...document.querySelectorAll('[data-view="row"] [data-session-card]')].map((card) => [Number(card.dataset.sessionCard), card.querySelector('.name').innerText.trim()])`);

describe('the dashboard and session details', () => {
  let cloud;
  let app;
  let noon;
  let started;

  before(async () => {
    started = new Date();
    ({ cloud, app, clock: noon } = await startSignedIn({ at: '13:00' }));
  });

  after(() => endDemo({ cloud, app }));

  test("the dashboard shows the signed-in user's standing", async () => {
    const { session } = app;
    await session.waitForSelector('[data-greeting]');
    // By this machine's hour when the page was drawn: between the start and now.
    const greetings = [started, new Date()].map((d) => (d.getHours() < 12 ? 'Good morning' : d.getHours() < 18 ? 'Good afternoon' : 'Good evening'));
    const greeting = await session.text('[data-greeting]');
    assert.ok(greetings.map((g) => `${g}, Ava!`).includes(greeting), greeting);

    const { body: me } = await cloud.api('GET', 'user');
    const earned = (await cloud.api('GET', 'ranking/achievement_earned')).body.data.achievement_earned;
    await session.waitForSelector('[data-achievements]');
    const shown = await session.execute(`
      const text = (css) => document.querySelector(css)?.innerText.trim();
      return {
        name: text('[data-user-name]'),
        title: text('[data-user-title]'),
        position: text('[data-position]'),
        badge: document.querySelector('[data-stats] [data-badge]')?.dataset.badge,
        levelRank: text('[data-level-rank]'),
        points: text('[data-points]'),
        progress: text('[data-level-progress]'),
        rank: text('[data-rank]'),
        achievements: text('[data-achievements]'),
      };`);
    assert.deepEqual(shown, {
      name: 'Ava Reyes',
      // The equipped title wins over the level's.
      title: 'Getting Started',
      position: 'Product Designer',
      badge: 'Starter',
      levelRank: String(me.data.level.rank),
      points: `${me.data.ffs} FFS`,
      progress: `${me.data.level.progress}%`,
      rank: '3rd',
      achievements: `${earned} Earned`,
    });
    // The fixture's figures, so the comparison above cannot pass on empty data.
    assert.deepEqual([me.data.ffs, me.data.rank, earned], [12750, 3, 5]);
  });

  test('choosing another title in the title dialog shows it beside the name', async () => {
    const { session } = app;
    await session.click('[data-action="select-title"]');
    await session.waitForSelector('[data-title-selector] [data-title-id="title-session-rookie"]');
    // Earned titles can be equipped; a locked one shows its progress and cannot be chosen.
    const locked = await session.execute(`
      const b = document.querySelector('[data-title-id="title-task-slayer"]');
      return { disabled: b.disabled, text: b.querySelector('[data-locked-text]').innerText.trim(), progress: b.querySelector('[data-progress]').innerText.trim() };`);
    assert.deepEqual(locked, { disabled: true, text: '50 tasks', progress: '18/50' });
    await cloud.clearRequests();
    const toasts = await watchToasts(session);
    await session.click('[data-title-id="title-session-rookie"]');
    await toasts.seen('Title equipped!');
    const [put] = await cloud.requests({ method: 'PUT', path: '/api/v1/user/titles' });
    assert.deepEqual([put.status, put.body], [200, { title_id: 'title-session-rookie' }]);
    await session.click('[role="dialog"] .dialog-close');
    await session.waitForText('Session Rookie', { css: '[data-user-title]' });
  });

  test('the session history pages through the past sessions and opens a summary', async () => {
    const { session } = app;
    const { body: history } = await cloud.api('GET', 'history?page=1&per_page=10');
    assert.equal(history.data.length, 4);
    const expected = history.data.map((row) => [row.date, row.type, row.duration, String(row.ffs), `${row.presence}%`]);
    // Cells are capitalised for display only.
    const shown = async () => (await historyRows(session)).map((cells) => cells.map((c) => c.toLowerCase()));
    const lower = (rows) => rows.map((cells) => cells.map((c) => c.toLowerCase()));

    await session.waitForSelector('[data-history] [data-row]');
    assert.deepEqual(await shown(), lower(expected.slice(0, 3)));
    assert.equal(await session.text('[data-history] [data-pager-text]'), 'Page 1 of 2');

    await session.click('[data-history] [data-page="next"]');
    await waitFor(async () => (await historyRows(session)).length === 1, 'the second page');
    assert.deepEqual(await shown(), lower(expected.slice(3)));
    assert.equal(await session.text('[data-history] [data-pager-text]'), 'Page 2 of 2');
    assert.equal(await session.execute(`return document.querySelector('[data-history] [data-page="next"]').disabled`), true);
    await session.click('[data-history] [data-page="first"]');
    await waitFor(async () => (await historyRows(session)).length === 3, 'the first page again');

    // The newest participation's summary: its session, presence and tasks.
    await session.click('[data-history] [data-row] [data-action="open-summary"]');
    await session.waitForSelector('[data-participation-info] [data-tasks]');
    const info = await session.execute(`
      const root = document.querySelector('[data-participation-info]');
      return {
        name: root.querySelector('[data-name]').innerText.trim(),
        presence: root.querySelector('[data-presence-score]').innerText.trim(),
        tasks: [...root.querySelectorAll('[data-task]')].map((t) => [t.innerText.replace('✓', '').trim(), t.querySelector('[data-done]').dataset.done]),
      };`);
    assert.deepEqual(info, {
      name: 'Deep Work Block',
      presence: `${history.data[0].presence}%`,
      tasks: [
        ['Sketch the settings flow', 'true'],
        ['Sort the design backlog', 'true'],
      ],
    });
    await closePanel(session);
  });

  describe('a series of the user in the lobby', () => {
    const NAME = 'Design Crit Focus';
    let ids;
    let days;

    before(async () => {
      // Three daily sessions at 4:00 PM from tomorrow on, made by the user.
      days = [1, 2, 3].map((k) => new Date(noon.getFullYear(), noon.getMonth(), noon.getDate() + k));
      const created = await cloud.api('POST', 'sessions', {
        body: {
          org_id: 12, name: NAME, type: 'standard', duration: 60, schedule: `${ymd(days[0])} +08:00`, time: '4:00 PM', status: 'waiting', is_public: 1,
          collaborator: [], is_recurring: 1, occurrence: 'daily', recurring_start: ymd(days[0]), recurring_ends: ymd(days[2]), recurring_days: [],
        },
      });
      assert.equal(created.status, 201, JSON.stringify(created.body));
      const listed = (await cloud.api('GET', 'sessions?source=user')).body.data.filter((x) => x.series_id === created.body.data.id);
      ids = listed.map((x) => x.id);
      assert.equal(ids.length, 3);
      await openMain(app);
      await openLobby(app);
      await app.session.waitForSelector(`[data-session-card="${ids[2]}"]`);
    });

    test("editing one session's name changes only that session", async () => {
      const { session } = app;
      await session.click(`[data-session-card="${ids[1]}"] [data-action="details"]`);
      await session.waitForText(NAME, { css: '[data-session-detail] [data-name]' });
      await session.click('[data-session-detail] [data-action="edit"]');
      await session.waitForSelector('[data-session-edit] [data-edit-name]');
      // The series' scope choice starts at this session only.
      await session.waitForSelector('[data-edit-scope] [data-scope="one"]:checked:not(:disabled)');
      assert.equal(await session.execute(`return document.querySelector('[data-edit-name]').value`), NAME);
      await typeInto(session, '[data-edit-name]', 'Retro Prep');
      await cloud.clearRequests();
      const toasts = await watchToasts(session);
      await session.click('[data-session-edit] [data-action="save"]');
      await toasts.seen('Changes has been saved.');

      const [put] = await cloud.requests({ method: 'PUT', path: `/api/v1/sessions/${ids[1]}` });
      assert.equal(put.status, 200);
      assert.equal(put.body.mode, 'one');
      assert.equal(put.body.name, 'Retro Prep');
      assert.equal(put.body.schedule, `${ymd(days[1])} +08:00`);
      assert.equal(put.body.time, '4:00 PM');

      // Back in the detail view, showing the new name.
      await session.waitForText('Retro Prep', { css: '[data-session-detail] [data-name]' });
      await closePanel(session);
      await dismissToasts(session);
      await waitFor(async () => {
        const cards = Object.fromEntries(await lobbyCards(session));
        return cards[ids[1]] === 'Retro Prep' ? cards : false;
      }, 'the renamed card');
      const cards = Object.fromEntries(await lobbyCards(session));
      assert.deepEqual(ids.map((id) => cards[id]), [NAME, 'Retro Prep', NAME]);
    });

    test('deleting the series removes it from the lobby', async () => {
      const { session } = app;
      await session.click(`[data-session-card="${ids[0]}"] [data-action="details"]`);
      await session.waitForText(NAME, { css: '[data-session-detail] [data-name]' });
      await session.click('[data-session-detail] [data-action="delete"]');
      await session.waitForText('Choose what you want to delete', { css: '[data-delete-series]' });
      assert.equal(await session.execute(`return document.querySelector('[data-delete-mode="one"]').checked`), true);
      await session.click('[data-delete-mode="series"]');
      await cloud.clearRequests();
      const toasts = await watchToasts(session);
      await session.click('[role="dialog"] [data-action="confirm"]');
      await toasts.seen('The session and its future recurrences have been deleted.');

      const [del] = await cloud.requests({ method: 'DELETE', path: `/api/v1/sessions/${ids[0]}` });
      assert.equal(del.status, 200);
      // The panel closed and the list was read again without the series.
      await session.waitForGone('[data-side-panel]');
      await waitFor(async () => {
        const shown = (await lobbyCards(session)).map(([id]) => id);
        return shown.length > 0 && ids.every((id) => !shown.includes(id)) ? shown : false;
      }, 'the lobby without the series');
      const left = (await cloud.api('GET', 'sessions?source=user')).body.data.filter((x) => ids.includes(x.id));
      assert.deepEqual(left, []);
    });
  });
});
