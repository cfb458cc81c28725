// The account page's notification centre with the real pages and the demo cloud: records pushed
// on the user's realtime channel join the list at once, and accepting an invitation books the
// session.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { waitFor } from './lib/app.mjs';
import { DEMO_USER_ID, fixture } from './lib/cloud.mjs';
import { endDemo, openMain, startSignedIn } from './lib/demo.mjs';
import { goTo } from './lib/ui.mjs';

const USER_CHANNEL = `private-user.${DEMO_USER_ID}`;
const BEN = 102;

// The rows of the centre as shown: [[row kind, first line], ...], newest first.
const shownRows = (session) =>
  session.execute(`
    return [...document.querySelectorAll('[data-notification]')].map((item) => {
      const row = item.querySelector('[data-row]');
      return [row ? row.dataset.row : null, (item.querySelector('p') || item).innerText.trim()];
    });`);

describe('the notification centre', () => {
  let cloud;
  let app;

  before(async () => {
    ({ cloud, app } = await startSignedIn());
    await openMain(app);
    await goTo(app.session, '/account', 'account');
    await app.session.click('[data-tab-button="notifications"]');
    await app.session.waitForSelector('[data-tab="notifications"] [data-notification]');
  });

  after(() => endDemo({ cloud, app }));

  test("lists the user's notifications newest first, each with the row of its category", async () => {
    const mine = fixture.notifications.filter((n) => n.user_id === DEMO_USER_ID).sort((a, b) => a.minutes_ago - b.minutes_ago);
    assert.deepEqual(
      await shownRows(app.session),
      mine.map((n) => [n.category, n.context]),
    );
  });

  test('a notification pushed on the user channel appears at the top at once', async () => {
    const { session } = app;
    await cloud.waitForSubscription(USER_CHANNEL);
    const record = { id: 9001, category: 'user_session_start', context: '"Quiet Hour" has started.', created_at: 'Today, 10:05 AM', session_id: 3 };
    assert.equal(await cloud.trigger(USER_CHANNEL, 'notification', { notification: record }), 1);
    await waitFor(async () => (await shownRows(session))[0]?.[1] === record.context, 'the pushed record at the top');
    const row = await session.text('[data-notification] [data-row="user_session_start"]');
    assert.ok(row.startsWith(record.context) && row.endsWith(record.created_at), row);
    await session.waitForText(record.context, { css: '.toaster' });
    // Pushed records are not fetched again: the list came from the socket alone.
    assert.equal((await cloud.requests({ method: 'GET', path: '/api/v1/notifications' })).length, 1);
  });

  test('an invitation from a teammate arrives on the channel and accepting it books the session', async () => {
    const { session } = app;
    // Ben schedules a private session for tomorrow 3:00 PM (UTC) and invites the demo user: the
    // cloud sends the invitation on the demo user's channel.
    const tomorrow = new Date(Date.now() + 24 * 3600 * 1000).toISOString().slice(0, 10);
    const created = await cloud.api('POST', 'sessions', {
      userId: BEN,
      body: {
        org_id: 12,
        name: 'Design Review',
        type: 'standard',
        duration: 60,
        is_public: 0,
        schedule: `${tomorrow} +00:00`,
        time: '3:00 PM',
        collaborator: [fixture.users.find((u) => u.id === DEMO_USER_ID).email],
      },
    });
    assert.equal(created.status, 201, JSON.stringify(created.body));
    const sessionId = created.body.data.id;
    const context = 'Ben Okafor invited you to "Design Review".';
    await waitFor(async () => (await shownRows(session))[0]?.join() === ['user_session_invite', context].join(), 'the invitation at the top');
    assert.equal(
      (await cloud.api('GET', 'sessions?source=user')).body.data.some((s) => s.id === sessionId),
      false,
      'not booked before accepting',
    );

    await session.click('[data-notification]:first-child [data-action="accept"]');
    await session.waitForText('Accept Session Invitation?', { css: '[data-dialog="confirmation"]' });
    await session.click('[role="dialog"] [data-action="confirm"]');
    await session.waitForText('Session accepted successfully.', { css: '.toaster' });
    await session.waitForGone('[data-dialog="confirmation"]');

    const books = await cloud.requests({ method: 'PUT', path: '/api/v1/sessions/:id/book' });
    assert.deepEqual(books.map((r) => [r.path, r.status]), [[`/api/v1/sessions/${sessionId}/book`, 200]]);
    const booked = (await cloud.api('GET', 'sessions?source=user')).body.data.find((s) => s.id === sessionId);
    assert.ok(booked, 'the session is among the user\'s own');
  });
});
