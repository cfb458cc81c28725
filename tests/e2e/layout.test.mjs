// Every page, dialog, panel and window at its real window size (`main` 1024x768, `mini` 336x155,
// `updater` 275x126), in the light and the dark appearance: nothing scrolls sideways, no heading,
// button or label is cut off or sticks out of its box, no button is left unstyled, text is
// readable against what lies behind it, the title bar stays reachable, the dark appearance has no
// light panels, and the views that fit do not scroll (lib/layout.mjs).
// Every demo user's first name is one long word, so wherever a user, a creator, a participant or a
// task's owner is named, the name is a long unbroken word (lib/layout_views.mjs).
// This file: the dashboard, the lobby, the pages reached by address, the updater window and the
// sign-in page; layout_session.test.mjs: the focus session and the mini window.
// TARNWELL_E2E_SCREENSHOTS=<folder> also saves a picture of each view in both appearances.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import { waitFor } from './lib/app.mjs';
import { DEMO_USER_ID, fixture } from './lib/cloud.mjs';
import { openLobby, openMain, signOut } from './lib/demo.mjs';
import { CLOSE_DIALOG, CLOSE_PANEL, EVENT_DIALOGS, LIVE_SESSION, freshMain, layoutRig, longNameOf, present } from './lib/layout_views.mjs';
import { waitForWindow, windowLabels } from './lib/session.mjs';
import { clickText, closeSettings, goTo, openSettings } from './lib/ui.mjs';

describe('every view at its window size, light and dark', () => {
  const rig = layoutRig();

  test('dashboard, its dialogs and panels, the Settings dialog and the window menu dialogs', async () => {
    const { app, cloud, look, lookAt, lookAtEventDialogs, announceUnlock } = rig;
    const { session } = app;
    await freshMain(app);
    await session.waitForSelector('[data-history] [data-row]');
    await session.waitForText(longNameOf(DEMO_USER_ID), { css: '[data-user-name]' });
    const problems = [
      ...(await look('dashboard')),
      ...(await lookAt('Select Title dialog', { open: '[data-action="select-title"]', ready: '[data-title-selector] [data-title-id]', close: CLOSE_DIALOG })),
      ...(await lookAt('dashboard music library', { open: '[data-stats] [data-action="music-library"]', ready: '[role="dialog"] [data-test="track-list"] [data-track]', close: CLOSE_DIALOG })),
      ...(await lookAt('session summary panel', { open: '[data-history] [data-action="open-summary"]', ready: '[data-side-panel] [data-participation-info] .recap', close: CLOSE_PANEL })),
      ...(await lookAt('Quick Start confirmation', { open: '[data-action="quick-start"]', ready: '[data-dialog="confirmation"]', close: '[role="dialog"] [data-action="cancel"]' })),
    ];

    for (const page of ['general', 'account', 'integration', 'appearance', 'web-blocker', 'ai-agent', 'support', 'about']) {
      await openSettings(app, page);
      problems.push(...(await look(`Settings, ${page}`)));
    }
    // The user's own reply on the newest ticket: its detail names the writer.
    const [ticket] = (await cloud.api('GET', 'support')).body.data;
    if (ticket) assert.equal((await cloud.api('POST', `support/${ticket.reference_id}/reply`, { body: { message: 'Still happens today.' } })).status, 201);
    await openSettings(app, 'support');
    problems.push(...(await lookAt('Settings, support, my tickets', { open: '[data-inner-tab="tickets"]', ready: '[data-ticket-list] [data-ticket], [data-no-tickets]' })));
    if (await present(session, '[data-ticket-list] [data-ticket]')) {
      await session.click('[data-ticket-list] [data-ticket]');
      await session.waitForGone('[data-ticket-list]');
      await session.waitForText(longNameOf(DEMO_USER_ID), { css: '[data-ticket-detail]' });
      problems.push(...(await look('Settings, support, ticket detail')));
    }
    await openSettings(app, 'general');
    problems.push(...(await lookAt('Quick Start Settings, step 1', { open: '[data-quick-start-settings]', ready: '[data-dialog="quick-start-settings"]' })));
    await clickText(session, '[role="dialog"] button', 'Next');
    await session.waitForSelector('[data-dialog="quick-start-settings"][data-step="2"]');
    problems.push(...(await look('Quick Start Settings, step 2')));
    await clickText(session, '[role="dialog"] button', 'Back');
    await clickText(session, '[role="dialog"] button', 'Cancel');
    await session.waitForGone('[data-dialog="quick-start-settings"]');
    await closeSettings(app);

    await clickText(session, '[data-titlebar] button', 'FAQ');
    problems.push(...(await lookAt('FAQ dialog', { open: '[data-faq-question]', ready: '[data-faq-answer]', close: '[data-faq-close]', closed: '[data-dialog="faq"]' })));

    // The title bar's app menu, organisation list and blocking marks.
    problems.push(
      ...(await lookAt('app menu', { open: '[data-app-menu-toggle]', ready: '[data-app-menu]', close: '[data-app-menu-toggle]' })),
      ...(await lookAt('organisation list', { open: '[data-org-toggle]', ready: '[data-org-list]', close: '[data-org-toggle]' })),
      ...(await lookAt('blocking marks', { open: '[data-shield]', ready: '[data-blocking-parts]', close: '[data-shield]' })),
    );

    // An achievement announced over the user's channel.
    await announceUnlock();
    await session.waitForSelector('[data-unlock-notify]');
    problems.push(...(await look('achievement unlock notice')));
    await session.execute(`document.querySelector('[data-unlock-notify]')?.click()`);
    await session.waitForGone('[data-unlock-notify]');

    problems.push(...(await lookAtEventDialogs('main')));
    assert.deepEqual(problems, []);
  });

  test('lobby, its filter, calendar, detail, edit, delete and join panels, and the session wizard', async () => {
    const { app, cloud, look, lookAt } = rig;
    const { session } = app;
    // A weekly series on every day of the week, under a name without a break.
    const tomorrow = new Date(Date.now() + 24 * 3600 * 1000).toISOString().slice(0, 10);
    const series = await cloud.api('POST', 'sessions', {
      body: {
        org_id: 12, name: 'Quarterlyplanningdeepworkblockwithoutanyspaceswhatsoever', type: 'standard', duration: 60, schedule: `${tomorrow} +08:00`,
        time: '4:00 PM', status: 'waiting', is_public: 1, collaborator: [], is_recurring: 1, occurrence: 'weekly', recurring_start: tomorrow,
        recurring_days: ['SU', 'M', 'T', 'W', 'TH', 'F', 'SA'],
      },
    });
    assert.equal(series.status, 201, JSON.stringify(series.body));
    await freshMain(app);
    await openLobby(app);
    const problems = [...(await look('lobby, my sessions'))];
    const waiting = '[data-session-card][data-status="waiting"]';
    problems.push(
      ...(await lookAt('lobby, explore sessions', { open: '[data-tab-button="organization"]', ready: '[data-session-card]' })),
      ...(await lookAt('lobby filter', { open: '[data-action="filters"]', ready: '[data-filter-popover]' })),
      ...(await lookAt('lobby filter date picker', { open: '[data-filter-popover] [data-date-field]', ready: '[data-date-panel]', close: '[data-filter-popover] [data-date-field]' })),
    );
    await session.click('[data-action="filters"]');
    await session.waitForGone('[data-filter-popover]');
    problems.push(
      ...(await lookAt('lobby calendar', { open: '.views [data-action="calendar"]', ready: '[data-page="lobby"] [data-view="calendar"]', close: '.views [data-action="list"]' })),
    );
    await session.click('[data-tab-button="user"]');
    const details = { open: `${waiting} [data-action="details"]`, ready: '[data-side-panel] [data-session-detail]' };
    problems.push(
      ...(await lookAt('session detail panel', details)),
      ...(await lookAt('session edit panel', { open: '[data-side-panel] [data-action="edit"]', ready: '[data-side-panel] [data-session-edit]', close: CLOSE_PANEL, closed: '[data-side-panel]' })),
    );
    await session.click(details.open);
    await session.waitForSelector(details.ready);
    problems.push(
      ...(await lookAt('session delete confirmation', { open: '[data-side-panel] [data-action="delete"]', ready: '[data-dialog="confirmation"], [data-delete-series]', close: '[role="dialog"] [data-action="cancel"]' })),
    );
    await session.click(CLOSE_PANEL);
    await session.waitForGone('[data-side-panel]');
    const seriesCard = `[data-session-card="${series.body.data.id}"]`;
    await session.execute(`document.querySelector(arguments[0]).scrollIntoView({ block: 'center' })`, [seriesCard]);
    problems.push(
      ...(await lookAt('session detail panel, a weekly series with a long name', { open: `${seriesCard} [data-action="details"]`, ready: '[data-side-panel] [data-session-detail]', close: CLOSE_PANEL, closed: '[data-side-panel]' })),
    );
    problems.push(
      ...(await lookAt('join session dialog', { open: `[data-session-card="${LIVE_SESSION}"][data-status="ongoing"] [data-action="join"]`, ready: '[data-join-session]', close: CLOSE_DIALOG })),
    );

    await session.click('[data-page="lobby"] [data-action="create"]');
    problems.push(
      ...(await lookAt('wizard step 1, required fields', { open: '[data-wizard-step="1"] [data-action="continue"]', ready: '[data-name-error]' })),
      ...(await lookAt('recurrence dialog', { open: '[data-action="recurrence"]', ready: '[role="dialog"][aria-label="Set Recurrence"]' })),
    );
    // A picker that opens inside a dialog shows whole, over the dialog's lower edge, without making
    // the dialog scroll.
    await session.click('[role="dialog"] [data-date-field]');
    await session.waitForSelector('[role="dialog"] [data-date-panel]');
    problems.push(...(await look('recurrence dialog date picker')));
    const picker = await session.execute(`const panel = document.querySelector('[role="dialog"] [data-date-panel]'), r = panel.getBoundingClientRect();
      const place = panel.closest('.dialog-place'), hit = document.elementFromPoint(r.left + r.width / 2, r.bottom - 4);
      return { overDialogEdge: r.bottom > panel.closest('[role="dialog"]').getBoundingClientRect().bottom, placeScrolls: place.scrollHeight > place.clientHeight, lastRowShown: panel.contains(hit) }`);
    assert.deepEqual(picker, { overDialogEdge: true, placeScrolls: false, lastRowShown: true });
    await session.click('[role="dialog"] [data-date-field]');
    await session.waitForGone('[role="dialog"] [data-date-panel]');
    await session.click('[data-action="discard-recurrence"]');
    await session.waitForGone('[role="dialog"][aria-label="Set Recurrence"]');
    problems.push(
      ...(await lookAt('wizard date picker', { open: '[data-schedule] [data-date-field]', ready: '[data-date-panel]', close: '[data-date-panel] .cell:not(:disabled):not(.outside)' })),
      ...(await lookAt('wizard time picker', { open: '[data-timepicker] [data-time-field]', ready: '[data-time-panel]', close: '[data-time-panel] [data-action="time-apply"]' })),
    );
    await session.type('[data-name]', 'Layout check');
    problems.push(...(await lookAt('wizard step 2', { open: '[data-wizard-step="1"] [data-action="continue"]', ready: '[data-wizard-step="2"]' })));
    // Both switches are drawn as switches, their knobs inside them.
    const switches = await session.execute(`return [...document.querySelectorAll('[data-wizard-step="2"] [data-switch]')].map((s) => {
      const r = s.getBoundingClientRect(), k = s.firstElementChild.getBoundingClientRect();
      return [s.dataset.switch, s.getAttribute('role'), Math.round(r.width), Math.round(r.height), k.left >= r.left && k.right <= r.right && k.top >= r.top && k.bottom <= r.bottom];
    })`);
    assert.deepEqual(switches, [['blocker', 'switch', 36, 20, true], ['snooze', 'switch', 36, 20, true]]);
    problems.push(
      ...(await lookAt('wizard blocker dialog', { open: '[data-action="blocker"]', ready: '[data-wizard-blocker]', close: '[role="dialog"] [data-action="discard"]' })),
      ...(await lookAt('wizard snoozer dialog', { open: '[data-action="snoozer"]', ready: '[data-wizard-snoozer]', close: '[role="dialog"] [data-action="back"]' })),
    );
    await session.click('[data-wizard-step="2"] [data-action="back"]');
    await session.click('[data-wizard-step="1"] [data-action="back"]');
    await session.waitForSelector('[data-page="lobby"] [data-tab-button]');
    assert.deepEqual(problems, []);
  });

  test('leaderboard, achievements, account, permission, block, developer and coach test pages', async () => {
    const { app, cloud, look, lookAt } = rig;
    const { session } = app;
    await freshMain(app);
    const problems = [];
    for (const [path, page, fits, ready] of [
      ['/ranking', 'ranking', false, '[data-podium], .podium'],
      ['/achievement', 'achievement', false, '[data-badges-earned]'],
      ['/account', 'account', false, null],
      ['/permission', 'permission', true, null],
      ['/blocked', 'blocked', true, null],
      ['/developer', 'developer', false, null],
      ['/ai-test', 'ai-test', true, null],
    ]) {
      await goTo(session, path);
      await session.waitForSelector(`[data-page="${page}"], [data-route="${page}"]`).catch(() => {});
      if (ready) await session.waitForSelector(ready);
      problems.push(...(await look(`${page} page`, { fits })));
    }
    // The coach's chat window, with the coach off and on: its text is at least 4.5:1.
    problems.push(...(await lookAt('coach test chat, offline', { open: '[data-launcher]', ready: '[data-chat]', close: '[data-chat] [data-close]', fits: true, contrast: 4.5 })));
    await session.invoke('plugin:store|set', { path: 'store.json', key: 'ai_enabled', value: true });
    await goTo(session, '/main', 'dashboard');
    await goTo(session, '/ai-test', 'ai-test');
    await session.waitForSelector('[data-launcher]:not(:has([data-disabled-dot]))');
    problems.push(...(await lookAt('coach test chat, online', { open: '[data-launcher]', ready: '[data-chat]', close: '[data-chat] [data-close]', fits: true, contrast: 4.5 })));
    await session.invoke('plugin:store|set', { path: 'store.json', key: 'ai_enabled', value: false });
    await goTo(session, '/ranking');
    await session.waitForSelector('[data-podium], .podium');
    problems.push(...(await lookAt('leaderboard month picker', { open: '[data-period="custom"]', ready: '[data-picker] [data-month]', close: '[data-period="all_time"]', closed: '[data-picker]' })));
    problems.push(...(await lookAt('leaderboard profile card', { open: '[data-top-row="1"]', ready: '[data-popover]', close: '[data-popover-close]' })));
    // A board of two: the stacked podium, open places and the user's own rank apart.
    const board = (await cloud.api('GET', 'ranking?type=sessions&period=all_time&page=1&org_id=12')).body;
    const others = board.data.filter((entry) => entry.user_id !== DEMO_USER_ID).slice(0, 2);
    const [twoMembers] = await cloud.fault({
      service: 'backend', method: 'GET', path: '/api/v1/ranking', status: 200,
      body: { data: others, meta: { pagination: { current_page: 1, last_page: 1, per_page: 8, total: 2 }, ranking: board.meta.ranking } },
    });
    await goTo(session, '/main', 'dashboard');
    await goTo(session, '/ranking', 'ranking');
    await session.waitForSelector('[data-layout="stacked"]');
    await session.waitForText(longNameOf(DEMO_USER_ID), { css: '[data-own-rank]' });
    problems.push(...(await look('leaderboard, two members')));
    await cloud.control('DELETE', `faults/${twoMembers.id}`);
    await goTo(session, '/achievement');
    await session.waitForSelector('[data-tab="rank"]');
    await session.click('[data-tab="rank"]');
    problems.push(...(await look('achievements, rank and titles')));
    // An invitation from a member with a long name.
    const invited = await cloud.api('POST', 'sessions', {
      userId: 102,
      body: {
        org_id: 12, name: 'Layout review', type: 'drop-in', duration: 30, schedule: `${new Date(Date.now() + 24 * 3600 * 1000).toISOString().slice(0, 10)} +08:00`,
        time: '4:00 PM', status: 'waiting', is_public: 1, collaborator: [fixture.users.find((u) => u.id === DEMO_USER_ID).email],
      },
    });
    assert.equal(invited.status, 201, JSON.stringify(invited.body));
    // It arrives as a toast too, which a click puts away, so that it covers none of the views below.
    await session.waitForText(longNameOf(102), { css: '.toaster' });
    await session.execute(`document.querySelector('.toaster [data-kind]').click()`);
    await session.waitForGone('.toaster [data-kind]');
    await goTo(session, '/account');
    await session.click('[data-tab-button="notifications"]');
    await session.waitForText(longNameOf(102), { css: '[data-tab="notifications"]' });
    problems.push(...(await look('account, notifications')));
    // The empty notification centre.
    const [noNotifications] = await cloud.fault({ service: 'backend', method: 'GET', path: '/api/v1/notifications', status: 200, body: { data: [] } });
    await session.click('[data-tab-button="profile"]');
    await session.click('[data-tab-button="notifications"]');
    await session.waitForSelector('[data-tab="notifications"] [data-empty]');
    problems.push(...(await look('account, notifications, none', { contrast: 4.5 })));
    await cloud.control('DELETE', `faults/${noNotifications.id}`);
    await goTo(session, '/developer', 'developer');
    await session.click('[data-section="permission"]');
    problems.push(...(await look('developer page, permissions')));
    await session.click('[data-item="installChromeCA"] button');
    await session.waitForSelector('[data-dialog="chrome-certificate"]');
    problems.push(...(await look('Chrome certificate dialog')));
    await session.execute(`document.querySelector('[data-dialog="chrome-certificate"]').parentElement.click()`);
    await session.waitForGone('[data-dialog="chrome-certificate"]');
    await goTo(session, '/permission');
    await session.click('[data-learn-more]');
    await session.waitForSelector('[data-dialog="certificate-authority"]');
    problems.push(...(await look('certificate authority dialog')));
    assert.deepEqual(problems, []);
  });

  test('the updater page and the dialogs that reach it, at its window size', async () => {
    const { app, cloud, look, lookAtEventDialogs } = rig;
    const { session } = app;
    await openMain(app);
    // The updater window again, held on its page by a release check that takes its time: it closes
    // itself when the check ends (at launch as soon as the feed answers that there is no release;
    // here when the feed's 20-second timeout runs out), so each view gets a fresh one.
    const [fault] = await cloud.fault({ path: '/releases/linux/latest.json', delay_ms: 60000 });
    const openUpdater = async () => {
      await session.useWindow('main');
      const created = await session.invoke('plugin:webview|create_webview_window', {
        label: 'updater',
        options: { url: '/updater/', width: 275, height: 126, decorations: false, resizable: false, alwaysOnTop: true },
      });
      assert.equal(created.ok, true, JSON.stringify(created));
      await waitForWindow(session, 'updater', '[data-page="updater"]');
    };
    const closeUpdater = async () => {
      await session.useWindow('main');
      await session.invoke('plugin:window|close', { label: 'updater' });
      await waitFor(async () => !(await windowLabels(session)).includes('updater'), 'the updater window to close');
      await session.useWindow('main');
    };
    await openUpdater();
    const problems = await look('updater page', { fits: true, window: 'updater' });
    await closeUpdater();
    // The updater window restores no user: the invite dialog, which needs the user's referral code,
    // never opens there.
    const events = EVENT_DIALOGS.filter(([event]) => event !== 'show-invite-reminder');
    problems.push(...(await lookAtEventDialogs('updater', { events, before: openUpdater, after: closeUpdater })));
    await cloud.control('DELETE', `faults/${fault.id}`);
    await openMain(app);
    assert.deepEqual(problems, []);
  });

  test('the sign-in page, signed out', async () => {
    const { app, look } = rig;
    const { session } = app;
    await signOut(app);
    await session.waitForSelector('[data-page="sign-in"]');
    const problems = await look('sign-in page', { fits: true });
    const halves = await session.execute(`return [...document.querySelectorAll('[data-page="sign-in"] > div')].map((e) => Math.round(e.getBoundingClientRect().width))`);
    assert.deepEqual(halves, [512, 512]);
    assert.deepEqual(problems, []);
  });
});
