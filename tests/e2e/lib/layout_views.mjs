// The layout check's shared part (layout.test.mjs, layout_session.test.mjs): the demo app signed in
// with every demo user's first name one long word, and the looks at a view in both appearances.
// TARNWELL_E2E_SCREENSHOTS=<folder> also saves a picture of each view in both appearances.
import assert from 'node:assert/strict';
import { after, before } from 'node:test';

import { waitFor } from './app.mjs';
import { DEMO_USER_ID, fixture } from './cloud.mjs';
import { demoUpdaterEnv, endDemo, startSignedIn } from './demo.mjs';
import { layoutProblems, screenshot, useAppearance } from './layout.mjs';

export const LIVE_SESSION = 3; // "Design Review Focus": live from 12:50 for 90 minutes
// A task name without a break in it, as a pasted link or a run-together note gives.
export const LONG_TASK = 'Updatethequarterlyroadmapwitheverymilestoneownerandduedatebeforetheplanningsessionstartsonmondaymorning';
// A first name run together with more, as a pasted handle gives: each demo user's, so that every
// name on every page is a long unbroken word.
const longGiven = (user) => `${user.given_name}${'wolfeschlegelsteinhausenbergerdorff'.repeat(4)}`;
const LONG_NAMES = fixture.users.map((user) => [user.id, { name: `${longGiven(user)} ${user.family_name}`, given_name: longGiven(user) }]);
export const longNameOf = (id) => LONG_NAMES.find(([user]) => user === id)[1].name;
const EMPTY_SIZE = { main: [1024, 768], mini: [336, 155], updater: [275, 126] };
const UNLOCK = {
  id: 'att-10',
  title: 'Committed',
  description: 'Attend 10 Halvorn sessions.',
  category: 'attendance',
  has_badge: true,
  badge_tier: 1,
  badge_name: 'Committed',
  unlocked_at: null,
};

// Waits until the page's transitions and finite animations have ended (spinners and pulses run on).
// Then two frames pass, so that a screenshot shows what the styles say.
async function settled(session) {
  await waitFor(
    () => session.execute(`return document.getAnimations().every((a) => a.playState !== 'running' || a.effect?.getTiming().iterations === Infinity)`),
    'the page to settle',
  );
  await session.executeAsync('const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done(true)))');
}

// A fresh `main` on the dashboard: what an earlier test left open does not stand in the way.
export async function freshMain(app) {
  const { session } = app;
  await session.useWindow('main');
  await session.invoke('plugin:window|show', { label: 'main' });
  await session.execute('location.assign("/main")');
  await session.waitForSelector('[data-page="dashboard"]');
}

export const present = (session, css) => session.execute('return !!document.querySelector(arguments[0])', [css]);

// How the task rows in `list` draw their tick boxes, and whether each box sits on its text's first
// line, left of it; and whether the long task's row holds its whole text as the hint.
export const taskRows = (session, list) =>
  session.execute(
    `const rows = [...document.querySelectorAll(arguments[0] + ' li')].filter((r) => r.querySelector('input[type="checkbox"]'));
     const looks = rows.map((r) => { const b = r.querySelector('input'), s = getComputedStyle(b), k = b.getBoundingClientRect();
       const t = r.querySelector('[title]').getBoundingClientRect();
       return [Math.round(k.width), Math.round(k.height), s.accentColor, s.cursor, t.left >= k.right && k.bottom > t.top && k.top < t.top + 16]; });
     return { looks: [...new Set(looks.map((l) => JSON.stringify(l)))].map((l) => JSON.parse(l)), hint: rows.some((r) => r.querySelector('[title]').title === arguments[1]) };`,
    [list, LONG_TASK],
  );

export const CLOSE_DIALOG = '[role="dialog"] .dialog-close';
export const CLOSE_PANEL = '[data-side-panel] [data-action="close-panel"]';

// The app menu's and the invite reminder's dialogs: their events reach every window, so each can
// open in `mini` and `updater` too.
export const EVENT_DIALOGS = [
  ['menu-about', '[data-dialog="about"]'],
  ['menu-check-updates', '[data-dialog="update"]'],
  ['menu-clear-cache', '[data-dialog="clear-cache"]'],
  ['show-invite-reminder', '[data-dialog="invite"]'],
];

/**
 * Starts the demo app for the current suite (its before and after hooks) and answers the rig:
 * `app` and `cloud` once the suite has started, `look(name, { fits, window, contrast })` (the
 * current window's view in both appearances: its problems, each named), `lookAt(name, { open,
 * ready, close, closed, … })`, `lookAtEventDialogs(window, { events, before, after })` and
 * `announceUnlock(changes)`.
 */
export function layoutRig() {
  const rig = { cloud: null, app: null };

  before(async () => {
    // The updater checks the demo cloud's release feed (no release there), so that its window can
    // be held on its page while a check is under way.
    ({ cloud: rig.cloud, app: rig.app } = await startSignedIn({
      at: '13:00',
      prepare: async (c) => {
        for (const [id, names] of LONG_NAMES) await c.control('PUT', `users/${id}`, names);
      },
      // The OKR service is on, so that External Tasks lists the user's priorities with their assignee.
      options: (c) => ({ env: demoUpdaterEnv(c), store: { pellory_enabled: true } }),
    }));
  });

  after(() => endDemo(rig));

  // Looks at the current window's view in both appearances; answers the problems, each named.
  async function look(name, { fits = false, window = 'main', contrast } = {}) {
    const { session } = rig.app;
    const [width, height] = EMPTY_SIZE[window];
    const size = await session.execute('return [innerWidth, innerHeight]');
    assert.deepEqual(size, [width, height], `${name}: the ${window} window's page is ${size.join('x')}`);
    const problems = [];
    for (const dark of [false, true]) {
      await useAppearance(session, dark);
      await settled(session);
      await screenshot(session, `${name} (${dark ? 'dark' : 'light'})`);
      for (const problem of await layoutProblems(session, { dark, fits, contrast })) problems.push(`${name}, ${dark ? 'dark' : 'light'}: ${problem}`);
    }
    await useAppearance(session, false);
    return problems;
  }

  // Opens a view with a click on `open`, waits for `ready`, looks at it and closes it again with a
  // click on `close` (until `closed`, by default `ready`, is gone).
  async function lookAt(name, { open, ready, close, closed = ready, fits, window, contrast }) {
    const { session } = rig.app;
    await session.click(open);
    await session.waitForSelector(ready);
    const problems = await look(name, { fits, window, contrast });
    if (close) {
      await session.click(close);
      await session.waitForGone(closed);
    }
    return problems;
  }

  // An achievement announced over the user's channel: every signed-in window shows its notice.
  const announceUnlock = (changes = {}) => rig.cloud.trigger(`private-user.${DEMO_USER_ID}.achievements`, 'achievement.unlocked', { ...UNLOCK, ...changes });

  // Closes the dialog `css` once it shows in the current window: Escape, else its own Close,
  // Cancel, "×" or Done.
  async function closeDialog(session, css) {
    await session.waitForSelector(css);
    await session.execute(`window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }))`);
    await session.execute(
      `const d = document.querySelector(arguments[0]); if (!d) return;
       const b = [...d.closest('[role="dialog"]').querySelectorAll('button')].find((x) => /^(Close|Cancel|×|Done)$/.test(x.innerText.trim()) || x.getAttribute('aria-label') === 'Close');
       b?.click()`,
      [css],
    );
    await session.waitForGone(css);
  }

  // Sends each event from `main` (which may send to every window), looks at its dialog in
  // `window` and closes it wherever it opened; `before` and `after` run around each dialog.
  async function lookAtEventDialogs(window, { events = EVENT_DIALOGS, before = async () => {}, after = async () => {} } = {}) {
    const { session } = rig.app;
    const problems = [];
    for (const [event, css] of events) {
      await before();
      await session.useWindow('main');
      await session.executeAsync('const [event, done] = arguments; window.__native.emit(event, null).then(done, done)', [event]);
      await session.useWindow(window);
      await session.waitForSelector(css);
      problems.push(...(await look(window === 'main' ? `${event} dialog` : `${window}, ${event} dialog`, { window })));
      for (const label of new Set([window, 'main'])) {
        await session.useWindow(label);
        await closeDialog(session, css);
      }
      await after();
    }
    return problems;
  }

  return Object.assign(rig, { look, lookAt, lookAtEventDialogs, announceUnlock });
}
