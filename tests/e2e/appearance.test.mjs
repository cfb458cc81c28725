// The dark appearance as a user chooses it: Settings, Appearance, "Dark Mode". The pages, the
// dialogs and every window show it, a window opened later starts with it, and "Light Mode" in
// one window brings all of them back.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { waitFor } from './lib/app.mjs';
import { endDemo, openLobby, openMain, startSignedIn } from './lib/demo.mjs';
import { backgroundOf, luminance } from './lib/layout.mjs';
import { waitForWindow } from './lib/session.mjs';
import { closeSettings, openSettings, storeValue } from './lib/ui.mjs';

const LIVE_SESSION = 3;
const dark = (rgb) => luminance(rgb) < 0.05;
const light = (rgb) => luminance(rgb) > 0.8;

describe('the dark appearance', () => {
  let cloud;
  let app;

  before(async () => {
    ({ cloud, app } = await startSignedIn({ at: '13:00' }));
  });

  after(() => endDemo({ cloud, app }));

  test('"Dark Mode" darkens the pages and the dialogs of every window; "Light Mode" brings them back', async () => {
    const { session } = app;
    await openMain(app);
    await session.waitForSelector('[data-page="dashboard"]');
    const before = await backgroundOf(session, '[data-page="dashboard"]');
    assert.ok(light(before), `the dashboard starts light: ${before}`);

    await openSettings(app, 'appearance');
    assert.ok(light(await backgroundOf(session, '[data-dialog="settings"]')));
    await session.click('[data-theme-tile="dark"]');
    await waitFor(async () => dark(await backgroundOf(session, '[data-dialog="settings"]')), 'the Settings dialog to turn dark');
    assert.equal(await session.execute('return document.querySelector(\'[data-theme-tile="dark"]\').getAttribute("aria-pressed")'), 'true');
    assert.equal(await storeValue(session, 'theme'), 'dark');
    await closeSettings(app);

    const dashboard = await backgroundOf(session, '[data-page="dashboard"]');
    assert.ok(dark(dashboard), `the dashboard is dark: ${dashboard}`);
    const text = await session.execute('return getComputedStyle(document.querySelector("[data-greeting]")).color');
    assert.ok(light(text), `its text is light: ${text}`);
    await openLobby(app);
    const lobby = await backgroundOf(session, '[data-page="lobby"]');
    assert.ok(dark(lobby), `the lobby is dark: ${lobby}`);

    // A window opened now starts dark (its page reads the stored theme at start).
    const opened = await session.invoke('plugin:webview|create_webview_window', {
      label: 'mini',
      options: { url: `/mini/${LIVE_SESSION}`, width: 336, height: 155, decorations: false, resizable: false },
    });
    assert.equal(opened.ok, true, JSON.stringify(opened));
    await waitForWindow(session, 'mini', '[data-route="mini-id"]');
    const mini = await backgroundOf(session, '[data-route="mini-id"]');
    assert.ok(dark(mini), `the mini window starts dark: ${mini}`);

    // "Light Mode" in main: main and the open mini window both turn light.
    await session.useWindow('main');
    await openSettings(app, 'appearance');
    await session.click('[data-theme-tile="light"]');
    await waitFor(async () => light(await backgroundOf(session, '[data-dialog="settings"]')), 'the Settings dialog to turn light');
    await closeSettings(app);
    assert.ok(light(await backgroundOf(session, '[data-page="lobby"]')));
    await session.useWindow('mini');
    await waitFor(async () => light(await backgroundOf(session, '[data-route="mini-id"]')), 'the mini window to follow');
    await session.useWindow('main');
    await session.invoke('plugin:window|close', { label: 'mini' });
  });
});
