// The account page with the real pages and the demo cloud: the way in from the dashboard and back,
// by pointer and by keyboard; in its notification centre records pushed on the user's realtime
// channel join the list at once, and accepting an invitation books the session.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { waitFor } from './lib/app.mjs';
import { DEMO_USER_ID, fixture } from './lib/cloud.mjs';
import { endDemo, openMain, startSignedIn } from './lib/demo.mjs';
import { layoutProblems, useAppearance } from './lib/layout.mjs';
import { clickText, goTo, storeValue, watchToasts } from './lib/ui.mjs';

const USER_CHANNEL = `private-user.${DEMO_USER_ID}`;
const BEN = 102;

// The rows of the centre as shown: [[row kind, first line], ...], newest first.
const shownRows = (session) =>
  session.execute(`
    return [...document.querySelectorAll('[data-notification]')].map((item) => {
      const row = item.querySelector('[data-row]');
      return [row ? row.dataset.row : null, (item.querySelector('p') || item).innerText.trim()];
    });`);

const elementId = (element) => Object.values(element)[0];

// Presses keys as the keyboard does (WebDriver key actions), one after the other.
function pressKeys(session, ...keys) {
  return session.cmd('POST', '/actions', {
    actions: [{ type: 'key', id: 'keyboard', actions: keys.flatMap((value) => [{ type: 'keyDown', value }, { type: 'keyUp', value }]) }],
  });
}
const TAB = '\uE004';
const ENTER = '\uE007';

// Moves the pointer over the first match of `css`.
async function hover(session, css) {
  const origin = { 'element-6066-11e4-a52e-4f735466cecf': await session.find(css) };
  await session.cmd('POST', '/actions', { actions: [{ type: 'pointer', id: 'mouse', actions: [{ type: 'pointerMove', duration: 0, origin, x: 0, y: 0 }] }] });
}

// Tabs through the page until the first match of `css` has the focus.
async function tabTo(session, css, presses = 60) {
  for (let i = 0; i < presses; i++) {
    await pressKeys(session, TAB);
    if (await session.execute('return document.activeElement === document.querySelector(arguments[0])', [css])) return;
  }
  throw new Error(`${css} never got the focus in ${presses} presses of Tab`);
}

describe('the way into the account page', () => {
  const PROFILE = '[data-page="dashboard"] [data-stats] [data-action="account"]';
  let cloud;
  let app;

  before(async () => {
    ({ cloud, app } = await startSignedIn());
    await openMain(app);
  });

  after(() => endDemo({ cloud, app }));

  test('the avatar on the dashboard opens it, an invitation is accepted there, "Account" leads back', async () => {
    const { session } = app;
    await session.waitForSelector(PROFILE);
    const look = () =>
      session.execute('const s = getComputedStyle(document.querySelector(arguments[0])); return { cursor: s.cursor, background: s.backgroundColor }', [PROFILE]);
    const resting = await look();
    assert.equal(resting.cursor, 'pointer');
    await hover(session, `${PROFILE} .avatar`);
    assert.notEqual((await look()).background, resting.background, 'pointing at the avatar shows it can be clicked');

    await session.click(`${PROFILE} .avatar`);
    await session.waitForRoute('/account');
    await session.waitForSelector('[data-page="account"]');
    await session.click('[data-tab-button="notifications"]');
    const invitation = fixture.notifications.find((n) => n.user_id === DEMO_USER_ID && n.category === 'user_session_invite');
    const accept = await waitFor(
      () =>
        session.execute(
          `const row = [...document.querySelectorAll('[data-notification]')].find((r) => r.innerText.includes(arguments[0]));
           return row ? row.querySelector('[data-action="accept"]') : null;`,
          [invitation.context],
        ),
      'the demo invitation in the notification centre',
    );
    await session.cmd('POST', `/element/${elementId(accept)}/click`, {});
    await session.waitForText('Accept Session Invitation?', { css: '[data-dialog="confirmation"]' });
    const toasts = await watchToasts(session);
    await session.click('[role="dialog"] [data-action="confirm"]');
    await toasts.seen('Session accepted successfully.');
    await session.waitForGone('[data-dialog="confirmation"]');
    const books = await cloud.requests({ method: 'PUT', path: '/api/v1/sessions/:id/book' });
    assert.deepEqual(books.map((r) => [r.path, r.status]), [[`/api/v1/sessions/${invitation.session_id}/book`, 200]]);

    await clickText(session, '[data-page="account"] button', 'Account');
    await session.waitForRoute('/main');
    await session.waitForSelector(PROFILE);
  });

  test('the keyboard reaches it and comes back', async () => {
    const { session } = app;
    await session.waitForSelector(PROFILE);
    await session.execute('document.activeElement?.blur()');
    await tabTo(session, PROFILE);
    const ring = await session.execute('return getComputedStyle(document.activeElement).outlineStyle');
    assert.notEqual(ring, 'none', 'the focused way in is marked');
    await pressKeys(session, ENTER);
    await session.waitForRoute('/account');
    await session.waitForSelector('[data-page="account"]');
    await session.execute('document.activeElement?.blur()');
    await tabTo(session, '[data-page="account"] [data-action="back"]');
    await pressKeys(session, ENTER);
    await session.waitForRoute('/main');
    await session.waitForSelector(PROFILE);
  });

  test('a long unbroken name fits the way in and the account page, light and dark', async () => {
    const { session } = app;
    const given = `Maximiliana${'x'.repeat(80)}`;
    const user = await storeValue(session, 'user');
    const stored = await session.invoke('plugin:store|set', { path: 'store.json', key: 'user', value: { ...user, name: `${given} Reyes`, given_name: given } });
    assert.equal(stored.ok, true, stored.error);
    await session.execute('location.reload()');
    await session.waitForSelector(PROFILE);
    await session.waitForText(given.slice(0, 20), { css: PROFILE });
    for (const dark of [false, true]) {
      await useAppearance(session, dark);
      assert.deepEqual(await layoutProblems(session, { dark }), [], `dashboard, ${dark ? 'dark' : 'light'}`);
      await session.click(PROFILE);
      await session.waitForText(given, { css: '[data-page="account"] [data-header-name]' });
      assert.deepEqual(await layoutProblems(session, { dark }), [], `account page, ${dark ? 'dark' : 'light'}`);
      await clickText(session, '[data-page="account"] button', 'Account');
      await session.waitForSelector(PROFILE);
    }
  });
});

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
    const toasts = await watchToasts(session);
    assert.equal(await cloud.trigger(USER_CHANNEL, 'notification', { notification: record }), 1);
    await waitFor(async () => (await shownRows(session))[0]?.[1] === record.context, 'the pushed record at the top');
    const row = await session.text('[data-notification] [data-row="user_session_start"]');
    assert.ok(row.startsWith(record.context) && row.endsWith(record.created_at), row);
    await toasts.seen(record.context);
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
    const toasts = await watchToasts(session);
    await session.click('[role="dialog"] [data-action="confirm"]');
    await toasts.seen('Session accepted successfully.');
    await session.waitForGone('[data-dialog="confirmation"]');

    const books = await cloud.requests({ method: 'PUT', path: '/api/v1/sessions/:id/book' });
    assert.deepEqual(books.map((r) => [r.path, r.status]), [[`/api/v1/sessions/${sessionId}/book`, 200]]);
    const booked = (await cloud.api('GET', 'sessions?source=user')).body.data.find((s) => s.id === sessionId);
    assert.ok(booked, 'the session is among the user\'s own');
  });
});
