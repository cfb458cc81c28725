// The session wizard and quick start with the real pages and the demo cloud: a session created
// in the wizard shows in the lobby, quick start opens the new session's page, and a refusal
// caused by a wrong system clock says so.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { waitFor } from './lib/app.mjs';
import { endDemo, openLobby, openMain, startSignedIn } from './lib/demo.mjs';
import { createRequests, pickDate, saveWizardForLater, typeInto, watchToasts, ymd } from './lib/ui.mjs';

// The demo user lives in Asia/Manila; her machine does too here, so the days and times this test
// reckons with the machine's clock are hers. (Node applies a changed TZ at once; the cloud and the
// app started below inherit it.) timezones.test.mjs keeps the two apart.
process.env.TZ = 'Asia/Manila';

const ENTER = '\uE007';
const pad = (n) => String(n).padStart(2, '0');

describe('the session wizard and quick start', () => {
  let cloud;
  let app;
  let noon;

  before(async () => {
    ({ cloud, app, clock: noon } = await startSignedIn({
      at: '13:00',
      options: {
        store: {
          quick_start: {
            enable: true,
            name: 'Inbox Sprint',
            type: 'standard',
            is_public: 0,
            duration: 40,
            collaborator: [],
            website_blocker_enabled: false,
            snooze_enabled: false,
          },
        },
      },
    }));
  });

  after(() => endDemo({ cloud, app }));

  test('a session saved for later in the wizard shows in the lobby', async () => {
    const { session } = app;
    const tomorrow = new Date(noon.getFullYear(), noon.getMonth(), noon.getDate() + 1);

    await session.click('[data-action="create-session"]');
    await session.waitForText('Session Details', { css: '[data-wizard-step="1"]' });

    // Nothing filled in: both required fields say so and the step stays.
    await session.click('[data-wizard-step="1"] [data-action="continue"]');
    await session.waitForSelector('[data-name-error]');
    assert.equal(await session.text('[data-name-error]'), 'This field is required.');
    assert.equal(await session.text('[data-schedule] [data-field-error]'), 'This field is required.');

    await session.click('[data-type="standard"] + .type-name');
    await session.type('[data-name]', 'Roadmap Deep Dive');
    await session.click('[data-duration]');
    await session.click('[data-duration] option[value="90"]');

    await pickDate(session, '[data-schedule]', tomorrow, noon);
    assert.equal(await session.text('[data-schedule] [data-date-field]'), `${ymd(tomorrow)} +08:00`);

    await session.click('[data-time-field]');
    await typeInto(session, '[data-time-panel] [data-hour]', '3');
    await typeInto(session, '[data-time-panel] [data-minute]', '30');
    await session.click('[data-time-panel] [data-meridiem="PM"]');
    await session.click('[data-time-panel] [data-action="time-apply"]');
    await waitFor(async () => (await session.text('[data-time-field]')) === '3:30 PM', 'the chosen time in the field');

    await session.click('[data-wizard-step="1"] [data-action="continue"]');
    await session.waitForText('Personalize Focus & Invite Others', { css: '[data-wizard-step="2"]' });

    await session.click('[data-visibility="private"] + .type-name');
    await session.type('[data-tag-input]', `ben.okafor@northwind.example${ENTER}`);
    await session.waitForText('ben.okafor@northwind.example', { css: '[data-tag-list]' });
    await session.click('[data-action="split-menu"]');
    await session.click('[data-split-menu] [data-choice="later"]');
    assert.equal(await session.text('[data-wizard-step="2"] [data-action="create"]'), 'Save Later');
    await cloud.clearRequests();
    const toasts = await watchToasts(session);
    await session.click('[data-wizard-step="2"] [data-action="create"]');

    await toasts.seen('Session has been created');
    // Back on the dashboard (the wizard's state is 0 again).
    await session.waitForSelector('[data-page="dashboard"]');

    const [create] = await createRequests(cloud);
    assert.equal(create.status, 201);
    assert.deepEqual(
      {
        name: create.body.name,
        type: create.body.type,
        duration: create.body.duration,
        schedule: create.body.schedule,
        time: create.body.time,
        status: create.body.status,
        is_public: create.body.is_public,
        collaborator: create.body.collaborator,
        org_id: create.body.org_id,
        is_recurring: create.body.is_recurring,
      },
      {
        name: 'Roadmap Deep Dive',
        type: 'standard',
        duration: 90,
        schedule: `${ymd(tomorrow)} +08:00`,
        time: '3:30 PM',
        status: 'waiting',
        is_public: false,
        collaborator: ['ben.okafor@northwind.example'],
        org_id: 12,
        is_recurring: 0,
      },
    );
    // The blocked sites were filled in from the stored preset.
    assert.ok(create.body.website_blocker.urls.length > 0, JSON.stringify(create.body.website_blocker));

    // The lobby lists it under tomorrow at 3:30 PM, as a private session of the user.
    await openLobby(app);
    const heading = `${tomorrow.toLocaleDateString('en-US', { month: 'short', day: '2-digit', year: 'numeric' })} 03:30 PM`;
    const listed = await waitFor(
      () =>
        session.execute(
          `return [...document.querySelectorAll('[data-view="row"] [data-group]')]
             .filter((group) => group.querySelector('h3').innerText.trim() === arguments[0])
             .flatMap((group) => [...group.querySelectorAll('[data-session-card]')])
             .map((card) => card.innerText)`,
          [heading],
        ).then((cards) => (cards.length ? cards : false)),
      `a group ${heading}`,
    );
    assert.equal(listed.length, 1);
    assert.match(listed[0], /Roadmap Deep Dive/);
    // The invited collaborator was told.
    const invites = await cloud.api('GET', 'notifications', { userId: 102 });
    assert.ok(invites.body.data.some((n) => n.context === 'Ava Reyes invited you to "Roadmap Deep Dive".'), JSON.stringify(invites.body.data));
    await session.click('[data-action="back"]');
    await session.waitForRoute('/main');
  });

  test('a weekly series made in the lobby\'s wizard shows each of its sessions in the lobby', async () => {
    const { session } = app;
    const day = (k) => new Date(noon.getFullYear(), noon.getMonth(), noon.getDate() + k);
    const CODES = ['SU', 'M', 'T', 'W', 'TH', 'F', 'SA'];
    const SHORT = ['Sun', 'Mon', 'Tue', 'Wed', 'Thur', 'Fri', 'Sat'];
    const first = day(2);
    const also = day(5);
    const ends = day(15);

    await openLobby(app);
    await session.click('[data-tab="userSession"] [data-action="create"]');
    await session.waitForSelector('[data-wizard-step="1"]');
    await session.type('[data-name]', 'Writing Hour');
    await pickDate(session, '[data-schedule]', first, noon);
    await session.click('[data-time-field]');
    await typeInto(session, '[data-time-panel] [data-hour]', '9');
    await typeInto(session, '[data-time-panel] [data-minute]', '05');
    await session.click('[data-time-panel] [data-meridiem="AM"]');
    await session.click('[data-time-panel] [data-action="time-apply"]');

    await session.click('[data-wizard-step="1"] [data-action="recurrence"]');
    await session.waitForText('Set Recurrence', { css: '[role="dialog"]' });
    await session.click('[data-recurrence-form] [data-occurrence]');
    await session.click('[data-recurrence-form] [data-occurrence] option[value="weekly"]');
    // The later day first: the days are kept in the order chosen, summarised in week order.
    for (const d of [also, first]) await session.click(`[data-recurrence-form] [data-weekday="${CODES[d.getDay()]}"]`);
    await pickDate(session, '[data-recurrence-form] [data-ends]', ends, noon);
    const days = [first, also].sort((a, b) => a.getDay() - b.getDay()).map((d) => SHORT[d.getDay()]).join(', ');
    assert.equal(await session.text('[data-recurrence-summary]'), `Every ${days} at 9:05 AM until ${ymd(ends)}`);
    await session.click('[role="dialog"] [data-action="save-recurrence"]');
    await session.waitForText('Weekly', { css: '[data-recurrence-chip]' });
    assert.equal(await session.text('[data-wizard-step="1"] [data-action="recurrence"]'), 'Edit Recurrence');

    const [create] = await saveWizardForLater(session, cloud);
    assert.equal(create.status, 201);
    const { is_recurring: recurring, occurrence, recurring_days: chosen, recurring_ends: until, schedule, time } = create.body;
    assert.deepEqual(
      { recurring, occurrence, chosen, until, schedule, time },
      { recurring: 1, occurrence: 'weekly', chosen: [CODES[also.getDay()], CODES[first.getDay()]], until: ymd(ends), schedule: `${ymd(first)} +08:00`, time: '9:05 AM' },
    );

    // The list is read again and holds every session of the series: the two chosen weekdays
    // until the end day.
    const expected = [];
    for (let k = 2; k <= 15; k++) if ([first.getDay(), also.getDay()].includes(day(k).getDay())) expected.push(day(k));
    const headings = expected.map((d) => `${d.toLocaleDateString('en-US', { month: 'short', day: '2-digit', year: 'numeric' })} 09:05 AM`);
    const shown = await waitFor(async () => {
      const groups = await session.execute(`
        return [...document.querySelectorAll('[data-view="row"] [data-group]')]
          .filter((group) => [...group.querySelectorAll('[data-session-card] .name')].some((name) => name.innerText.trim() === 'Writing Hour'))
          .map((group) => group.querySelector('h3').innerText.trim());`);
      return groups.length === headings.length ? groups : false;
    }, `${headings.length} groups with the series`);
    assert.deepEqual(shown, headings);
    await session.click('[data-action="back"]');
    await session.waitForRoute('/main');
  });

  test('quick start refused because the system clock is behind says so and stays open', async () => {
    const { session } = app;
    await openMain(app);
    await session.waitForSelector('[data-page="dashboard"]');
    // The services' clock runs two hours ahead of this machine's.
    await cloud.clock({ offset_ms: 2 * 3600 * 1000 });
    try {
      await session.click('[data-action="quick-start"]');
      await session.waitForText('Start Session with Quick Start Settings?', { css: '[data-dialog="confirmation"]' });
      await cloud.clearRequests();
      const toasts = await watchToasts(session);
      const clicked = Date.now();
      await session.click('[data-action="confirm"]');
      const toast = await toasts.seen('Your system clock');
      const seen = Date.now();
      // Two hours less the moments between the services' answer and the page reading its clock,
      // which lie between the click and the toast.
      const [, minutes, seconds] = toast.match(/^Your system clock is (\d+)m (\d+)s behind of server time\. Session timing may be affected\. Please sync your system clock\.$/) ?? [];
      const shown = Number(minutes) * 60 + Number(seconds);
      assert.ok(shown <= 7200 && shown >= Math.round(7200 - (seen - clicked) / 1000), toast);
      const [create] = await createRequests(cloud);
      assert.equal(create.status, 422);
      assert.equal(await session.route(), '/main');
      assert.ok(await session.find('[data-dialog="confirmation"]'), 'the confirmation stays open');
      assert.match(app.driverLog(), /quickStartSession failed: /);
      await session.click('[data-action="cancel"]');
    } finally {
      await cloud.clock({ real: true });
    }
  });

  test('quick start creates a running session from the stored choices and opens its page', async () => {
    const { session } = app;
    await session.click('[data-action="quick-start"]');
    await session.waitForSelector('[data-dialog="confirmation"]');
    await cloud.clearRequests();
    const asked = Date.now();
    // Enter confirms.
    await session.cmd('POST', '/actions', {
      actions: [{ type: 'key', id: 'keyboard', actions: [{ type: 'keyDown', value: ENTER }, { type: 'keyUp', value: ENTER }] }],
    });
    const route = await session.waitForRoute(/^\/session\/\d+$/);
    const id = Number(route.split('/').pop());

    const [create] = await createRequests(cloud);
    assert.equal(create.status, 201);
    const { name, type: kind, duration, is_public: isPublic, status, schedule, time } = create.body;
    assert.deepEqual({ name, kind, duration, isPublic, status }, { name: 'Inbox Sprint', kind: 'standard', duration: 40, isPublic: false, status: 'ongoing' });
    // Today in the user's zone, and the time of day a minute from the confirmation.
    const inAMinute = new Date(asked + 60_000);
    assert.equal(schedule, `${ymd(inAMinute)} +08:00`);
    const expected = (d) => `${d.getHours() % 12 || 12}:${pad(d.getMinutes())} ${d.getHours() < 12 ? 'AM' : 'PM'}`;
    assert.ok([expected(inAMinute), expected(new Date(asked + 120_000))].includes(time), time);

    // The user takes part in the new session.
    const reply = await cloud.api('GET', `sessions/${id}`);
    assert.equal(reply.body.data.name, 'Inbox Sprint');
    assert.equal(reply.body.data.status, 'ongoing');
    assert.ok(reply.body.meta.user_participation, 'the creator joined the session');
  });
});
