// Keyboard focus in dialogs, with real key presses: while a dialog is open, Tab and Shift+Tab stay
// inside it (never the page under the backdrop or the title bar), every control Tab reaches shows
// its focus, and closing the dialog gives the focus back to the control that opened it.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { endDemo, openLobby, startSignedIn } from './lib/demo.mjs';
import { screenshot, useAppearance } from './lib/layout.mjs';

const TAB = '\uE004';
const SHIFT = '\uE008';
const ENTER = '\uE007';
const ESCAPE = '\uE00C';

async function press(session, key, { shift = false } = {}) {
  const down = shift ? [{ type: 'keyDown', value: SHIFT }] : [];
  const up = shift ? [{ type: 'keyUp', value: SHIFT }] : [];
  await session.cmd('POST', '/actions', {
    actions: [{ type: 'key', id: 'keyboard', actions: [...down, { type: 'keyDown', value: key }, { type: 'keyUp', value: key }, ...up] }],
  });
}

// The focused element: inside the top dialog or not, a name for messages, and whether it is drawn
// with a visible focus mark (an outline or a ring).
const FOCUSED = `
  const e = document.activeElement;
  const dialogs = [...document.querySelectorAll('[role="dialog"][aria-modal="true"]')];
  const top = dialogs[dialogs.length - 1];
  const s = getComputedStyle(e);
  const marked = (s.outlineStyle !== 'none' && parseFloat(s.outlineWidth) > 0) || s.boxShadow !== 'none';
  let name = e.tagName.toLowerCase();
  for (const a of e.attributes) if (a.name.startsWith('data-') && !a.name.startsWith('data-v-')) { name += '[' + a.name + '="' + a.value + '"]'; break; }
  const text = (e.innerText || e.getAttribute('aria-label') || '').trim().slice(0, 30);
  return { inside: !!top && top.contains(e), name: text ? name + ' "' + text + '"' : name, marked, role: e.getAttribute('role') };`;

/**
 * Tabs forwards twice round the dialog and back once; answers every focused element. The dialog
 * has fewer than `rounds` stops, so each press after the last one must wrap inside.
 */
async function tabAround(session, rounds = 24) {
  const seen = [];
  for (let i = 0; i < rounds; i++) {
    await press(session, TAB);
    seen.push(await session.execute(FOCUSED));
  }
  for (let i = 0; i < rounds / 2; i++) {
    await press(session, TAB, { shift: true });
    seen.push(await session.execute(FOCUSED));
  }
  return seen;
}

// Focuses `opener` and presses Enter on it, as a keyboard user opens a dialog; waits for `ready`.
async function openByKeyboard(session, opener, ready) {
  await session.execute('document.querySelector(arguments[0]).focus()', [opener]);
  await press(session, ENTER);
  await session.waitForSelector(ready);
}

const focusIsOn = (session, css) => session.execute('return document.activeElement === document.querySelector(arguments[0])', [css]);

const outside = (seen) => seen.filter((f) => !f.inside).map((f) => f.name);
const unmarked = (seen) => [...new Set(seen.filter((f) => !f.marked).map((f) => f.name))];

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
    while (!(await session.execute(FOCUSED)).name.includes('data-switch="blocker"')) await press(session, TAB);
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
