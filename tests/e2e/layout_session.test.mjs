// The layout check of layout.test.mjs for the focus session: its plan, breathing and attack phases,
// their dialogs, the mini window at its size and the celebration, in both appearances, with every
// demo user's first name one long word (lib/layout_views.mjs).
// TARNWELL_E2E_SCREENSHOTS=<folder> also saves a picture of each view in both appearances.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import { waitFor } from './lib/app.mjs';
import { DEMO_USER_ID, fixture } from './lib/cloud.mjs';
import { CLOSE_DIALOG, LIVE_SESSION, LONG_TASK, freshMain, layoutRig, longNameOf, present, taskRows } from './lib/layout_views.mjs';
import { joinAndPlan, openMini } from './lib/session.mjs';
import { clickText, goTo, holdPageTimers, runHeldTimers } from './lib/ui.mjs';

describe('the focus session and the mini window at their window sizes, light and dark', () => {
  const rig = layoutRig();

  test('the focus session: plan, breathing and attack phases, their dialogs, the mini window and the celebration', async () => {
    const { app, cloud, look, lookAt, lookAtEventDialogs, announceUnlock } = rig;
    const { session } = app;
    await freshMain(app);
    await joinAndPlan(app, LIVE_SESSION, { tasks: ['A planned task', LONG_TASK] });
    const problems = [...(await look('plan phase', { fits: true }))];
    const list = '[data-tour="task-list"]';
    problems.push(
      ...(await lookAt('plan phase, the long task opened', { open: `${list} [data-action="expand"]`, ready: `${list} .row.open`, close: `${list} [data-action="expand"]`, fits: true })),
      ...(await lookAt('plan phase task menu', { open: `${list} [data-action="task-menu"]`, ready: '[data-task-menu]', close: '[data-menu-layer]' })),
      ...(await lookAt('External Tasks dialog', { open: `${list} [data-action="external-tasks"]`, ready: '[data-external-tasks] [data-priorities]', close: '[role="dialog"] [data-action="cancel"]' })),
    );

    await session.click('[data-test="start-breathing"]');
    await session.waitForText('Breathing Exercise', { css: '[data-test="phase-label"]' });
    await waitFor(() => session.execute(`return !document.querySelector('[data-test="get-ready"]')`), 'the breathing introduction to end', 30000);
    problems.push(...(await look('breathing phase', { fits: true })));
    problems.push(...(await lookAt('skip breathing dialog', { open: '[data-test="skip"]', ready: '[data-action="skip-confirm"]' })));
    await session.click('[data-action="skip-confirm"]');
    await session.waitForSelector('[data-test="attack-header"]');
    if (await present(session, '[data-test="tour"]')) {
      problems.push(...(await look('attack phase tour')));
      await waitFor(async () => {
        if (!(await present(session, '[data-test="tour"]'))) return true;
        await session.click('[data-test="tour-next"]');
        return false;
      }, 'the tour to close');
    }
    await session.waitForText(longNameOf(fixture.sessions.find((s) => s.id === LIVE_SESSION).created_by), { css: '#session-tab' });
    problems.push(...(await look('attack phase', { fits: true })));
    const mainRows = await taskRows(session, '#session-task');
    assert.equal(mainRows.hint, true, 'the long task\'s row holds its whole text');
    assert.equal(mainRows.looks.length, 1, JSON.stringify(mainRows.looks));
    assert.equal(mainRows.looks[0][4], true, 'each tick box sits left of its text');
    problems.push(
      ...(await lookAt('attack phase, the long task opened', { open: '#session-task [data-action="expand"]', ready: '#session-task .row.open', close: '#session-task [data-action="expand"]', fits: true })),
    );
    await clickText(session, '#session-tab .tabs button', 'Team Tasks');
    await session.waitForSelector('[data-test="team-group"]');
    problems.push(...(await look('attack phase, team tasks', { fits: true })));
    await session.click('#session-tab .tabs button:first-child');
    // Another participant reaches the celebration: the reactions to send show in the list.
    const others = (await cloud.api('GET', `sessions/${LIVE_SESSION}/participants`)).body.data.filter((p) => p.user_id !== DEMO_USER_ID);
    const celebrating = await cloud.api('PUT', `scores/${others[0].participant_id}/phase`, { body: { phase: 'celebrate' }, userId: others[0].user_id });
    assert.equal(celebrating.status, 200, JSON.stringify(celebrating.body));
    await session.waitForSelector('[data-test="participant"] button[aria-label="fire"]');
    problems.push(...(await look('attack phase, a participant celebrating', { fits: true })));
    await clickText(session, '.attack-grid .tabs button', 'Music');
    problems.push(
      ...(await lookAt('music library dialog', { open: '[data-test="library"]', ready: '[role="dialog"] [data-test="track-list"] [data-track]', close: CLOSE_DIALOG })),
      ...(await lookAt('camera preview dialog', { open: '[aria-label="Presence Preview"]', ready: '[data-test="camera-preview"]', close: '[data-test="preview-close"]' })),
    );

    // The mini window, at its own size, in each of its tabs.
    await openMini(app);
    const mini = { window: 'mini' };
    problems.push(
      ...(await look('mini, session', mini)),
      ...(await lookAt('mini, music', { ...mini, open: '[data-test="mini-tab-music"]', ready: '[data-test="mini-music"] .controls' })),
      ...(await lookAt('mini, track list', { ...mini, open: '[data-test="mini-list"]', ready: '[data-test="mini-track-list"]' })),
    );
    const download = await session.execute(`const b = document.querySelector('[data-test="mini-download"]'); const s = b && getComputedStyle(b); return s && [s.borderTopLeftRadius !== '0px', s.cursor]`);
    assert.deepEqual(download, [true, 'pointer'], 'the track list buttons are styled');
    await session.click('[data-test="mini-back"]');
    problems.push(...(await lookAt('mini, tasks', { ...mini, open: '[data-test="mini-tab-tasks"]', ready: '[data-test="mini-tasks"]' })));
    // The mini window's tick boxes look like those of the main window, on their rows' first line.
    assert.deepEqual(await taskRows(session, '[data-test="mini-tasks"]'), mainRows);
    // The dialogs and the notice that reach the mini window, at its size.
    problems.push(...(await lookAtEventDialogs('mini')));
    await session.useWindow('mini');
    // The notice and the toast stay for the looks (their four seconds wait for the test).
    await holdPageTimers(session, 4000);
    await announceUnlock({ id: 'att-25', description: LONG_TASK });
    await session.waitForSelector('[data-unlock-notify]');
    problems.push(...(await look('mini, achievement unlock notice, a long word', mini)));
    await session.execute(`document.querySelector('[data-unlock-notify]')?.click()`);
    await session.waitForGone('[data-unlock-notify]');
    await cloud.trigger(`private-user.${DEMO_USER_ID}`, 'notification', { notification: { category: 'user_notification', context: LONG_TASK } });
    await session.waitForText(LONG_TASK, { css: '.toaster' });
    problems.push(...(await look('mini, a toast with a long word', mini)));
    await runHeldTimers(session);
    await session.click('[data-test="open-main"]');
    await session.useWindow('main');
    await waitFor(() => session.execute('return document.visibilityState === "visible"'), 'the main page to be visible');
    // The hidden `main` showed the notice too; it ends once the page is drawn again.
    await session.waitForGone('[data-unlock-notify]');

    // The celebration of this participation, reached as its own route.
    const participation = (await cloud.api('GET', `sessions/${LIVE_SESSION}`)).body.meta?.user_participation?.id;
    if (participation) {
      await goTo(session, `/session/celebrate/${participation}`);
      await session.waitForSelector('[data-test="points"]', 30000);
      problems.push(...(await look('celebration', { fits: true })));
    } else {
      problems.push('celebration: the participation id was not found in the join request');
    }
    assert.deepEqual(problems, []);
  });
});
