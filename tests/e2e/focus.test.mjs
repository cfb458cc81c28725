// Keyboard focus in dialogs, with real key presses: while a dialog is open, Tab and Shift+Tab stay
// inside it (never the page under the backdrop or the title bar), every control Tab reaches shows
// its focus, and closing the dialog gives the focus back to the control that opened it.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { endDemo, openLobby, startSignedIn } from './lib/demo.mjs';
import { ENTER, ESCAPE, TAB, focused, outside, press, tabAround, unmarked } from './lib/keyboard.mjs';
import { screenshot, useAppearance } from './lib/layout.mjs';

// Focuses `opener` and presses Enter on it, as a keyboard user opens a dialog; waits for `ready`.
async function openByKeyboard(session, opener, ready) {
  await session.execute('document.querySelector(arguments[0]).focus()', [opener]);
  await press(session, ENTER);
  await session.waitForSelector(ready);
}

const focusIsOn = (session, css) => session.execute('return document.activeElement === document.querySelector(arguments[0])', [css]);

describe('keyboard focus in dialogs', () => {
  let cloud;
  let app;

  before(async () => {
    ({ cloud, app } = await startSignedIn({ at: '13:00' }));
    await openLobby(app);
  });

  after(() => endDemo({ cloud, app }));

  test('the Join dialog keeps the focus inside, shows it on its switches and hands it back on closing', async () => {
    const { session } = app;
    const opener = '[data-session-card="3"] [data-action="join"]';
    await openByKeyboard(session, opener, '[data-join-session][data-status="ongoing"]');
    const seen = await tabAround(session);
    assert.deepEqual(outside(seen), []);
    assert.deepEqual(unmarked(seen), []);
    const switches = [...new Set(seen.filter((f) => f.role === 'switch').map((f) => f.name))];
    assert.deepEqual(switches, ['button[data-switch="blocker"] "Website Blocker"', 'button[data-switch="snooze"] "Pause notifications"']);
    // A picture of a focused switch in each appearance, for looking at (TARNWELL_E2E_SCREENSHOTS).
    while (!(await focused(session)).name.includes('data-switch="blocker"')) await press(session, TAB);
    for (const dark of [false, true]) {
      await useAppearance(session, dark);
      await screenshot(session, `join dialog, switch focused (${dark ? 'dark' : 'light'})`);
    }
    await useAppearance(session, false);
    await press(session, ESCAPE);
    await session.waitForGone('[data-join-session]');
    assert.equal(await focusIsOn(session, opener), true);
  });

  test('the Settings dialog and a dialog opened over it each keep the focus, and each hands it back', async () => {
    const { session } = app;
    // The title bar's "Settings", marked for finding it again.
    const opener = '[data-test-opener]';
    await session.execute(`[...document.querySelectorAll('[data-titlebar] button')].find((e) => e.innerText.trim() === 'Settings').setAttribute('data-test-opener', '')`);
    await openByKeyboard(session, opener, '[data-dialog="settings"]');
    const seen = await tabAround(session, 40);
    assert.deepEqual(outside(seen), []);
    assert.ok(seen.some((f) => f.role === 'switch'), 'the General tab\'s switches are reached');
    assert.deepEqual(unmarked(seen), []);

    // The Quick Start Settings dialog over it holds the focus while it is open.
    const inner = '[data-quick-start-settings]';
    await openByKeyboard(session, inner, '[data-dialog="quick-start-settings"]');
    const innerSeen = await tabAround(session);
    assert.deepEqual(outside(innerSeen), []);
    assert.ok(innerSeen.every((f) => !f.name.includes('data-tab-button')), 'the Settings tabs under it are out of reach');
    // Escape closes the top dialog only.
    await press(session, ESCAPE);
    await session.waitForGone('[data-dialog="quick-start-settings"]');
    assert.ok(await session.find('[data-dialog="settings"]'), 'the Settings dialog stays open');
    assert.equal(await focusIsOn(session, inner), true);

    await session.click('[data-settings-close]');
    await session.waitForGone('[data-dialog="settings"]');
    assert.equal(await focusIsOn(session, opener), true);
  });
});
