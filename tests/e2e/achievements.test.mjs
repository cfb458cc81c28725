// The leaderboard and the unlock notice with the real pages and the demo cloud: the demo
// organisation's ranks by type and period, and an achievement unlocked by finishing a session.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { waitFor } from './lib/app.mjs';
import { DEMO_USER_ID } from './lib/cloud.mjs';
import { endDemo, openMain, startSignedIn } from './lib/demo.mjs';
import { holdPageTimers, runHeldTimers } from './lib/ui.mjs';

// How long an unlock card shows (UNLOCK_SHOW_MS of web/src/stores/achievementStore.ts).
const UNLOCK_SHOW_MS = 4000;

// The leaderboard as shown: the podium's label and order, its right-hand rows, the table rows
// (ghosts marked) and the own-rank strip.
const shownBoard = (session) =>
  session.execute(`
    const text = (e) => (e ? e.innerText.replace(/\\s+/g, ' ').trim() : null);
    const board = document.querySelector('[data-page="ranking"]');
    return {
      label: text(board.querySelector('[data-podium-label]')),
      podium: [...board.querySelectorAll('[data-place]')].map((p) => Number(p.dataset.place)),
      top: [...board.querySelectorAll('[data-top-row]')].map((row) => [Number(row.dataset.topRow), text(row.querySelector('.name')), text(row.querySelector('.pill'))]),
      rows: [...board.querySelectorAll('[data-rank-table] tbody tr')].map((row) =>
        row.hasAttribute('data-ghost') ? [Number(row.dataset.row), 'Open slot'] : [Number(row.dataset.row), text(row.querySelector('.name')), text(row.querySelector('[data-count]'))]),
      heading: text(board.querySelector('[data-heading]')),
      own: text(board.querySelector('[data-own-rank]')),
      empty: text(board.querySelector('[data-empty] .empty-title')),
    };`);

describe('achievements and the leaderboard', () => {
  let cloud;
  let app;

  before(async () => {
    ({ cloud, app } = await startSignedIn());
  });

  after(() => endDemo({ cloud, app }));

  // The ranking requests of the page since the last clearRequests, as their queries.
  const rankingQueries = async () => (await cloud.requests({ method: 'GET', path: '/api/v1/ranking' })).map((r) => r.query);

  test("the leaderboard shows the organisation's ranks by type and period", async () => {
    const { session } = app;
    await cloud.clearRequests();
    await session.click('[data-action="ranking"]');
    await session.waitForRoute('/ranking');
    await session.waitForSelector('[data-layout="split"]');
    assert.deepEqual(await rankingQueries(), [{ type: 'sessions', period: 'all_time', page: '1', org_id: '12' }]);

    // All time, sessions: Ben 24, Chloé 14, Ava (the user) 9, Diego 5; the rest of the table is
    // open slots up to rank 8.
    let board = await shownBoard(session);
    assert.equal(board.label, 'Top 3 Performers');
    assert.deepEqual(board.podium, [2, 1, 3]);
    assert.deepEqual(board.top, [
      [1, 'Ben Okafor', '24'],
      [2, 'Chloé Martin', '14'],
      [3, 'Ava Reyes (you)', '9'],
    ]);
    assert.deepEqual(board.rows, [[4, 'Diego Santos', '5'], [5, 'Open slot'], [6, 'Open slot'], [7, 'Open slot'], [8, 'Open slot']]);
    assert.equal(board.heading, 'Ranks 4 – 4');
    assert.match(board.own, /^Your Rank #3 .*Ava Reyes \(you\) .*9 sessions completed$/);

    // Each choice asks the backend for that ranking and shows its counts.
    const choices = [
      { click: '[data-type="tasks"]', query: { type: 'tasks', period: 'all_time' }, counts: [51, 30, 18, 7], own: '18 tasks completed' },
      { click: '[data-period="week"]', query: { type: 'tasks', period: 'week' }, counts: [12, 9, 6, 3], own: '6 tasks completed' },
      { click: '[data-type="sessions"]', query: { type: 'sessions', period: 'week' }, counts: [5, 4, 3, 2], own: '3 sessions completed' },
      { click: '[data-period="month"]', query: { type: 'sessions', period: 'month' }, counts: [15, 11, 9, 5], own: '9 sessions completed' },
    ];
    for (const choice of choices) {
      await cloud.clearRequests();
      await session.click(choice.click);
      const wanted = String(choice.counts[3]);
      board = await waitFor(async () => {
        const shown = await shownBoard(session);
        return shown.rows[0]?.[2] === wanted && shown.own?.endsWith(choice.own) ? shown : false;
      }, `the ${choice.query.type} of ${choice.query.period}`);
      assert.deepEqual(await rankingQueries(), [{ ...choice.query, page: '1', org_id: '12' }]);
      const backend = (await cloud.api('GET', `ranking?type=${choice.query.type}&period=${choice.query.period}&org_id=12`)).body.data;
      assert.deepEqual(backend.map((entry) => entry.count), choice.counts);
      assert.deepEqual(
        board.top.map(([rank, name, count]) => [rank, name, Number(count)]),
        backend.slice(0, 3).map((entry) => [entry.rank, entry.user_id === DEMO_USER_ID ? `${entry.name} (you)` : entry.name, entry.count]),
      );
    }

    // A month without activity: the month picker, then the empty board.
    const now = new Date();
    const earlier = new Date(now.getFullYear(), now.getMonth() - 2, 1);
    await session.click('[data-period="custom"]');
    await session.waitForSelector('[data-picker]');
    // The picker opens on the page's year, which a new year's midnight may have left behind.
    for (let year = Number(await session.text('[data-picker] [data-year]')); year > earlier.getFullYear(); year--) {
      await session.click('[data-picker] [data-year-prev]');
    }
    await cloud.clearRequests();
    await session.click(`[data-picker] [data-month="${earlier.getMonth()}"]`);
    const month = `${earlier.getFullYear()}-${String(earlier.getMonth() + 1).padStart(2, '0')}`;
    await waitFor(async () => (await shownBoard(session)).empty === 'No rankings yet', 'the empty board of a quiet month');
    assert.deepEqual(await rankingQueries(), [{ type: 'sessions', period: 'month', page: '1', org_id: '12', date: month }]);
    assert.equal(await session.text('[data-month-button]'), earlier.toLocaleDateString('en-US', { month: 'long', year: 'numeric' }));
    assert.deepEqual((await shownBoard(session)).rows, []);

    // Back to all time.
    await session.click('[data-period="all_time"]');
    await waitFor(async () => (await shownBoard(session)).rows[0]?.[2] === '5', 'the all-time board again');
  });

  test('finishing a session that earns an achievement shows the notice with confetti', async () => {
    const { session } = app;
    await openMain(app);
    await session.click('[data-back]');
    await session.waitForRoute('/main');
    // The achievements tab before: no attendance badge yet.
    await session.click('[data-tab="achievements"]');
    const attendance = '[data-achievements-tab] [data-card="attendance"]';
    await session.waitForText('Next: Committed', { css: attendance });
    assert.equal(await session.text(`${attendance} [data-count]`), '0 / 5');
    await cloud.waitForSubscription(`private-user.${DEMO_USER_ID}.achievements`);
    // A card shows for four seconds by the page's clock, and each look below is a round trip to the
    // page: the test holds the page's four-second timers and runs them when the card is to close by
    // itself.
    await holdPageTimers(session, UNLOCK_SHOW_MS);

    // The user finishes her tenth session (elsewhere): the services announce "Committed".
    const joined = await cloud.api('POST', 'sessions/2/participants', { body: { duration: 30 } });
    assert.equal(joined.status, 201, JSON.stringify(joined.body));
    const done = await cloud.api('PUT', `scores/${joined.body.data.id}/complete`);
    assert.equal(done.status, 200);

    await session.waitForSelector('[data-unlock-notify]');
    const notice = await session.execute(`
      const card = document.querySelector('[data-unlock-notify]');
      return {
        lines: [...card.querySelectorAll('.texts > div')].map((line) => line.textContent.trim()),
        animated: !!card.querySelector('[data-unlock-animated]'),
        badgeStrip: !!card.querySelector('.strip.badge'),
      };`);
    assert.deepEqual(notice, {
      lines: ['Achievement Unlocked', 'Committed', 'Committed', 'Attend 10 Halvorn sessions.'],
      animated: true,
      badgeStrip: true,
    });
    // Confetti covers the window and its pieces are being drawn.
    const confetti = await waitFor(
      () =>
        session.execute(`
          const canvas = document.querySelector('[data-confetti]');
          if (!canvas) return false;
          const pixels = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height).data;
          let painted = 0;
          for (let i = 3; i < pixels.length; i += 4) if (pixels[i] > 0) painted++;
          return painted > 0 && { width: canvas.width, height: canvas.height, window: [innerWidth, innerHeight] };`),
      'confetti on the canvas',
    );
    assert.deepEqual([confetti.width, confetti.height], confetti.window);
    // The store took the unlock: the tab shows the first attendance badge.
    await session.waitForText('1 / 5', { css: `${attendance} [data-count]` });
    assert.equal(await session.text(`${attendance} [data-latest]`), 'Committed');

    // A second announcement, without a badge, waits for the first to close.
    const delivered = await cloud.trigger(`private-user.${DEMO_USER_ID}.achievements`, 'achievement.unlocked', {
      id: 'rank-getting-started',
      title: 'Getting Started',
      description: 'Complete your first session.',
      category: 'getting-started',
      has_badge: false,
      badge_tier: 0,
      badge_name: 'Getting Started',
      unlocked_at: null,
    });
    assert.equal(delivered, 1);
    await new Promise((r) => setTimeout(r, 300));
    assert.match(await session.text('[data-unlock-title]'), /^Committed$/);

    // A click closes the card; the next one follows without a badge, confetti or badge name.
    await session.click('[data-unlock-notify]');
    await session.waitForText('Getting Started', { css: '[data-unlock-notify] [data-unlock-title]' });
    const second = await session.execute(`
      const card = document.querySelector('[data-unlock-notify]');
      return { emoji: card.querySelector('[data-unlock-emoji]')?.innerText, badge: !!card.querySelector('[data-unlock-badge]'), confetti: !!document.querySelector('[data-confetti]'), plain: !!card.querySelector('.strip.plain') };`);
    assert.deepEqual(second, { emoji: '🎉', badge: false, confetti: false, plain: true });
    // It closes by itself.
    assert.equal(await runHeldTimers(session), 1);
    await session.waitForGone('[data-unlock-notify]');
  });

  test('the achievements page shows what the services count as earned, by category', async () => {
    const { session } = app;
    await openMain(app);
    await session.click('[data-action="achievements"]');
    await session.waitForRoute('/achievement');
    await session.waitForSelector('[data-showcase-card="attendance"]');
    const { body } = await cloud.api('GET', 'user/achievements');
    const badged = body.data.achievements.filter((a) => a.has_badge);
    const unlocked = body.data.achievements.filter((a) => a.is_unlocked);
    const page = await session.execute(`
      const text = (e) => e.innerText.replace(/\\s+/g, ' ').trim();
      return {
        earned: text(document.querySelector('[data-badges-earned]')),
        overall: text(document.querySelector('[data-overall]')),
        showcase: [...document.querySelectorAll('[data-showcase-card]')].map((c) => [c.dataset.showcaseCard, text(c.querySelector('[data-showcase-name]'))]),
        groups: [...document.querySelectorAll('[data-timeline] [data-group]')].map((g) => [g.dataset.group, text(g.querySelector('[data-group-count]'))]),
      };`);
    assert.deepEqual(page, {
      earned: `${badged.filter((a) => a.is_unlocked).length} / ${badged.length}`,
      overall: `${Math.round((unlocked.length / body.data.achievements.length) * 100)}%`,
      // The highest unlocked tier of each badge category.
      showcase: [
        ['attendance', 'Committed'],
        ['tasks', 'Task Starter'],
        ['focus', 'Deep Diver'],
        ['streak', 'On a Roll'],
      ],
      groups: [
        ['attendance', '1/5 completed'],
        ['tasks', '1/5 completed'],
        ['focus', '2/5 completed'],
        ['streak', '1/5 completed'],
      ],
    });
    assert.equal(page.earned, '5 / 20');
  });
});

