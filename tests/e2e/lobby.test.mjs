// The lobby with the real pages and the demo cloud: today's sessions, realtime starts, joining.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { DEMO_USER_ID, fixture } from './lib/cloud.mjs';
import { endDemo, openLobby, startSignedIn } from './lib/demo.mjs';
import { waitFor } from './lib/app.mjs';
import { headingIn, watchToasts } from './lib/ui.mjs';

const HOUR = 3600 * 1000;

// The list as shown: [{ group heading, [[session id, status, action], ...] }].
const shownList = (session) =>
  session.execute(`
    return [...document.querySelectorAll('[data-view="row"] [data-group]')].map((group) => [
      group.querySelector('h3').innerText.trim(),
      [...group.querySelectorAll('[data-session-card]')].map((card) => [
        Number(card.dataset.sessionCard),
        card.dataset.status,
        (card.querySelector('.actions [data-action]:not([data-action="details"]), .actions .label') || {}).innerText?.trim(),
      ]),
    ]);`);

const card = (id) => `[data-session-card="${id}"]`;

describe('the lobby', () => {
  let cloud;
  let app;
  let noon;

  before(async () => {
    // The fixture around 13:00 of this machine: sessions at 08:00 have ended, two started a little
    // before, one starts at 15:30, the rest tomorrow. The list shows the sessions from the user's
    // day on, as the page's clock tells it in her zone: 13:00 of the day that is hers.
    const zone = fixture.users.find((u) => u.id === DEMO_USER_ID).timezone;
    ({ cloud, app, clock: noon } = await startSignedIn({ at: '13:00', sameDayIn: zone }));
    await openLobby(app);
  });

  after(() => endDemo({ cloud, app }));

  test("lists today's sessions of the user: ended, then live now, then upcoming", async () => {
    // Headed by their start on the user's own clock, in her profile's zone.
    const zone = fixture.users.find((u) => u.id === DEMO_USER_ID).timezone;
    const at = (h, m) => new Date(noon.getFullYear(), noon.getMonth(), noon.getDate(), h, m).getTime();
    const [ended, upcoming] = [headingIn(zone, at(8, 0)), headingIn(zone, at(15, 30))];
    const todays = (await shownList(app.session)).filter(([heading]) => [ended, 'Live now', upcoming].includes(heading));
    assert.deepEqual(todays, [
      [ended, [[1, 'ended', 'Ended'], [8, 'ended', 'Ended']]],
      ['Live now', [[3, 'ongoing', 'Join Session']]],
      [upcoming, [[4, 'waiting', 'Add to Calendar']]],
    ]);
    const [query] = (await cloud.requests({ method: 'GET', path: '/api/v1/sessions' })).map((r) => r.query);
    assert.equal(query.org_id, '12');
    assert.equal(query.source, 'user');
  });

  test('a session.started event from the realtime server shows the session as live', async () => {
    await cloud.waitForSubscription('private-session');
    assert.equal(await cloud.trigger('private-session', 'session.started', { session: { id: 4 } }), 1);
    await app.session.waitForSelector(`${card(4)}[data-status="ongoing"] [data-action="join"]`);
    // Only that card changed.
    assert.equal(await app.session.execute(`return document.querySelector('${card(3)}').dataset.status`), 'ongoing');
    assert.equal(await app.session.execute(`return document.querySelector('${card(1)}').dataset.status`), 'ended');
  });

  test('joining a session that ended meanwhile shows the toast and stays in the lobby', async () => {
    const { session } = app;
    await session.click(`${card(3)} [data-action="join"]`);
    await session.waitForSelector('[data-join-session][data-status="ongoing"]');
    // The standard session (started 12:50, 90 minutes) is over by 15:00.
    await cloud.clock({ advance_ms: 2 * HOUR });
    try {
      const toasts = await watchToasts(session);
      await session.click('[data-action="get-started"]');
      await toasts.seen('Failed to join session seems its already ended');
      assert.equal(await session.route(), '/lobby');
      assert.ok(await session.find('[data-join-session]'), 'the dialog stays open');
      const joins = await cloud.requests({ method: 'POST', path: '/api/v1/sessions/:id/participants' });
      assert.deepEqual(joins, []);
    } finally {
      await cloud.clock({ advance_ms: -2 * HOUR });
    }
    await session.click('[data-action="close"]');
  });

  test('joining a live session opens its session page', async () => {
    const { session } = app;
    await session.click(`${card(3)} [data-action="join"]`);
    await session.waitForSelector('[data-join-session][data-status="ongoing"]');
    await session.click('[data-action="get-started"]');
    await session.waitForRoute('/session/3');
    const joins = await waitFor(
      async () => (await cloud.requests({ method: 'POST', path: '/api/v1/sessions/3/participants' })).filter((r) => r.status),
      'the join request',
    );
    assert.equal(joins.length, 1);
    assert.ok(joins[0].status < 300, `join answered ${joins[0].status}`);
  });
});
