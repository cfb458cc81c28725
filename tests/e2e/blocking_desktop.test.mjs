// A blocking session on a desktop whose proxy setting Tarnwell cannot change (neither GNOME-like
// nor KDE Plasma): browsers would not follow it, so switching the system proxy on fails, and the
// user is told so in the app, and the log says it too, besides the title bar's shield.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { waitFor } from './lib/app.mjs';
import { systemProxy } from './lib/blocking.mjs';
import { endDemo, openLobby, startSignedIn } from './lib/demo.mjs';
import { waitForSwitch, watchToasts } from './lib/ui.mjs';

const SESSION = 3; // "Design Review Focus": standard, live at 13:00
const DESKTOP = 'XFCE';
const MESSAGE =
  `Web sites are not blocked: the system proxy cannot be set on this desktop (XDG_CURRENT_DESKTOP=${DESKTOP}): ` +
  'it is supported on GNOME-like desktops and KDE Plasma';

describe('blocking on a desktop that is neither GNOME-like nor KDE Plasma', () => {
  let cloud;
  let app;

  before(async () => {
    ({ cloud, app } = await startSignedIn({ at: '13:00', options: { env: { XDG_CURRENT_DESKTOP: DESKTOP } } }));
  });

  after(() => endDemo({ cloud, app }));

  test('joining with the website blocker on says that web sites are not blocked, and why', async () => {
    const { session } = app;
    await openLobby(app);
    const toasts = await watchToasts(session);
    await session.click(`[data-session-card="${SESSION}"][data-status="ongoing"] [data-action="join"]`);
    await session.waitForSelector('[data-join-session][data-status="ongoing"]');
    // The join page blocks the preset sites unless told otherwise.
    await waitForSwitch(session, '[data-switch="blocker"]', true);
    await session.click('[data-action="get-started"]');
    await session.waitForRoute(`/session/${SESSION}`);

    const shown = await waitFor(async () => {
      const errors = (await toasts.withKinds()).filter(([kind]) => kind === 'error');
      return errors.length ? errors : false;
    }, 'an error toast');
    assert.deepEqual(shown, [['error', MESSAGE]]);
    const line = await waitFor(() => app.home.log().split('\n').find((l) => l.endsWith(`[ERROR] ${MESSAGE}`)), 'the log line');
    assert.match(line, /\[webview:[^\]]*\]\[ERROR\] Web sites are not blocked: /);

    // The rest of the blocking runs; the system proxy stays off, as the shield shows.
    assert.equal(systemProxy(app).enabled, false);
    await waitFor(
      async () => (await session.execute(`return document.querySelector('[data-shield]')?.closest('[data-state]')?.dataset.state`)) === 'partial',
      'the shield to show the blocking in part',
    );
  });
});
