// Roads out of the attack phase in the real app against the demo cloud, with WebKit's mock camera
// (a test pattern without a face, so every slot is absent) and a session bus without a
// notification service (send_notification rejects): the low-presence alert comes once per
// cool-down with its toast; a refused "Enter Celebrate Phase" closes the in-page camera; the Clear
// Cache dialog in the mini window can be answered there by keyboard and by pointer, and the
// clearing takes `main` off the session page.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { waitFor } from './lib/app.mjs';
import { endDemo, openMain, startSignedIn } from './lib/demo.mjs';
import { END, outOfView, outside, press, tabAround, unmarked } from './lib/keyboard.mjs';
import { joinToAttack, openMini } from './lib/session.mjs';
import { clickText } from './lib/ui.mjs';


const SESSION = 3; // "Design Review Focus": standard, started 10 minutes before 13:00, 90 minutes
const SESSION_END_AFTER_13 = 80 * 60 * 1000;
const LEFT_AT_JOIN_S = 290; // under 300: the attack phase offers the celebration at once
const ALERT_LINE = 'Low presence detected: ';
const FAILURE_LINE = 'Low presence notification could not be sent: ';
const LOW_PRESENCE_TOAST = "Low presence detected! Make sure you're visible to the camera.";
// Slots after the alert that must not alert again (the cool-down is two minutes: 24 slots).
const SLOTS_AFTER_ALERT = 6;

describe('roads out of the attack phase', () => {
  let cloud;
  let app;
  let at13;

  before(async () => {
    ({ cloud, app, clock: at13 } = await startSignedIn({ at: '13:00' }));
  });
  after(() => endDemo({ cloud, app }));

  const linesWith = (text) => app.home.log().split('\n').filter((line) => line.includes(text));
  const recordedSlots = async () => {
    const answer = await app.session.invoke('plugin:store|get', { path: 'store.json', key: 'presences' });
    const records = answer.ok && answer.value.exists ? answer.value.value : [];
    return Array.isArray(records) && records[0] ? records[0].presence.filter((v) => v !== null).length : 0;
  };
  // The in-page camera: the hidden video's stream, kept in the page so that it can be looked at
  // after the page let go of it.
  const cameraState = () =>
    app.session.execute(`
      const video = document.querySelector('[data-test="presence-video"]');
      if (video && video.srcObject) window.__e2eStream = video.srcObject;
      const stream = window.__e2eStream;
      return {
        attached: !!(video && video.srcObject),
        live: !!stream && stream.getTracks().some((track) => track.readyState === 'live'),
      };`);

  test('joining a live session reaches the attack phase with the in-page camera on', async () => {
    await cloud.clock({ now: at13.getTime() + SESSION_END_AFTER_13 - LEFT_AT_JOIN_S * 1000, running: true });
    await openMain(app);
    await joinToAttack(app, SESSION);
    await waitFor(async () => (await cameraState()).live, 'the in-page camera');
  });

  test('without a notification service the low-presence alert comes once per cool-down, with its toast', async () => {
    const { session } = app;
    await session.waitForText(LOW_PRESENCE_TOAST, { limitMs: 90000 });
    const atAlert = await recordedSlots();
    await waitFor(async () => (await recordedSlots()) >= atAlert + SLOTS_AFTER_ALERT, `${SLOTS_AFTER_ALERT} more slots`, 60000);
    assert.equal(linesWith(ALERT_LINE).length, 1, linesWith(ALERT_LINE).join('\n'));
    const failures = linesWith(FAILURE_LINE);
    assert.equal(failures.length, 1, failures.join('\n'));
    assert.match(failures[0], /\[WARN\] Low presence notification could not be sent: Failed to show notification: /);
  });

  test('a refused "Enter Celebrate Phase" stops the in-page camera and its detection loop', async () => {
    const { session } = app;
    await cloud.fault({ service: 'backend', method: 'PUT', path: '/api/v1/scores/:id/phase', status: 500, body: { message: 'down' } });
    try {
      assert.equal((await cameraState()).live, true);
      await session.click('[data-test="celebrate"]');
      await session.waitForText('Could not enter the celebrate phase. Please try again.');
      await waitFor(async () => {
        const camera = await cameraState();
        return !camera.attached && !camera.live;
      }, 'the camera to close');
      await waitFor(() => linesWith('Presence: stopPresenceDetection completed').length > 0, 'the detection to stop');
      assert.match(await session.route(), new RegExp(`^/session/${SESSION}$`));
    } finally {
      await cloud.clearFaults();
    }
  });

  test('Clear Cache in the mini window is answered there, by keyboard and by pointer, and takes main off the session page', async () => {
    const { session } = app;
    await openMini(app);
    // The tray's Clear Cache reaches every window (sent here from main, which may send to all);
    // the user answers the dialog in the mini window.
    await session.useWindow('main');
    await session.executeAsync("const done = arguments[0]; window.__native.emit('menu-clear-cache', null).then(done, done)");
    // The keyboard goes to the window the user works in (a click there gives it the focus; under
    // Xvfb, without a window manager, nothing does).
    await session.invoke('plugin:window|set_focus', { label: 'mini' });
    await session.useWindow('mini');
    await session.waitForSelector('[data-dialog="clear-cache"]');
    // Tab goes round the dialog's controls, each one in view with its focus shown.
    const seen = await tabAround(session, 6);
    assert.deepEqual(outside(seen), []);
    assert.deepEqual(outOfView(seen), []);
    assert.deepEqual(unmarked(seen), []);
    for (const label of ['"Cancel"', '"Clear Cache"']) assert.ok(seen.some((f) => f.name.endsWith(label)), `Tab reaches ${label}`);
    // The text scrolls by keyboard between the title and the buttons: End shows its last lines.
    await press(session, END);
    await waitFor(
      () =>
        session.execute(`const box = (css) => document.querySelector(css).getBoundingClientRect();
          const note = box('[data-dialog="clear-cache"] .note');
          return note.top >= box('.dialog-header').bottom && note.bottom <= box('.dialog-footer').top`),
      'the note to show between the title and the buttons',
    );
    await clickText(session, '[role="dialog"] .dialog-footer button', 'Clear Cache');
    await session.waitForText('Cache cleared successfully');
    await session.useWindow('main');
    // The store is empty after the clearing: the guard sends the signed-out window to sign-in.
    await waitFor(async () => !(await session.route()).startsWith('/session'), 'main to leave the session page');
    assert.equal(await session.execute(`return document.querySelector('[data-route="session-id"]') === null`), true);
    assert.ok(linesWith('The session was left in another window; leaving the session page').length === 1, app.home.log());
  });
});
