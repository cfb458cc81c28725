// Signing in through the account platform and out again, with the real pages and the demo cloud.
import assert from 'node:assert/strict';
import net from 'node:net';
import { after, before, describe, test } from 'node:test';

import { waitFor } from './lib/app.mjs';
import { DEMO_USER_ID } from './lib/cloud.mjs';
import { endDemo, openMain, signIn, signOut, startDemo, startOnSignInPage } from './lib/demo.mjs';
import { watchToasts } from './lib/ui.mjs';

// The user record in the settings store (undefined when there is none).
async function storedUser(app) {
  const answer = await app.session.invoke('plugin:store|get', { path: 'store.json', key: 'user' });
  assert.equal(answer.ok, true, JSON.stringify(answer));
  return answer.value.exists ? answer.value.value : undefined;
}

describe('sign-in with the account platform', () => {
  let cloud;
  let app;

  before(async () => {
    ({ cloud, app } = await startDemo());
  });

  after(() => endDemo({ cloud, app }));

  test('the launch lands on the sign-in page', async () => {
    assert.equal(await openMain(app), '/');
    await app.session.waitForText('Sign in with your Corvane account to continue.');
  });

  test('the authorize page approves, the code is exchanged and the dashboard opens', async () => {
    const authorize = new URL(await signIn(app));
    assert.equal(authorize.origin, cloud.urls.account);
    assert.equal(authorize.pathname, '/oauth/authorize');
    assert.equal(authorize.searchParams.get('redirect_uri'), 'http://localhost:4000/callback');
    assert.equal(authorize.searchParams.get('response_type'), 'code');
    assert.equal(authorize.searchParams.get('client_id'), cloud.ready.oauth_client_id);
    assert.ok(authorize.searchParams.get('state'), 'the flow sends a state');

    // The stand-in browser reached the app's listener with the code and the same state.
    const [{ visits }] = app.browser.visits();
    const callback = new URL(visits.at(-1).url);
    assert.equal(callback.origin + callback.pathname, 'http://localhost:4000/callback');
    assert.equal(callback.searchParams.get('state'), authorize.searchParams.get('state'));
    assert.equal(visits.at(-1).status, 200);

    // The code was exchanged once and the backend knows the user.
    const exchanges = await cloud.requests({ service: 'account', method: 'POST', path: '/oauth/token' });
    assert.equal(exchanges.length, 1);
    assert.equal(exchanges[0].status, 200);
    assert.equal((await storedUser(app)).id, 101);
    // The signed-in user's notifications come on their own channel.
    await cloud.waitForSubscription(`private-user.${DEMO_USER_ID}`);
  });

  test('signing out returns to the sign-in page and forgets the account', async () => {
    await signOut(app);
    await app.session.waitForText('Sign in with your Corvane account to continue.');
    assert.equal(await storedUser(app), undefined);
  });

  test("the next user hears each notification on their own channel once, and nothing on the first user's", async () => {
    const BEN = 102;
    await cloud.autoApprove(BEN);
    await signIn(app);
    assert.equal((await storedUser(app)).id, BEN);
    await cloud.waitForSubscription(`private-user.${BEN}`);
    const push = (user, context) => cloud.trigger(`private-user.${user}`, 'notification', { notification: { category: 'user_notification', context } });
    // No socket listens for the first user any more; the second user's channel has this window.
    const toasts = await watchToasts(app.session);
    assert.equal(await push(DEMO_USER_ID, 'For Ava only'), 0);
    assert.equal(await push(BEN, 'For Ben'), 1);
    await toasts.seen('For Ben');
    assert.deepEqual((await toasts.all()).filter((text) => text.startsWith('For ')), ['For Ben']);
  });
});

// Another program's socket listening on `host`:4000, as the app's listener would.
function holdPort(host) {
  return new Promise((resolve, reject) => {
    const server = net.createServer((socket) => socket.destroy());
    server.once('error', reject);
    server.listen({ host, port: 4000, exclusive: true }, () => resolve(server));
  });
}

describe('a sign-in that cannot start', () => {
  const LISTENER_TOAST = 'Sign-in could not start: Tarnwell could not listen on port 4000. Another program may be using it.';
  const BROWSER_TOAST = 'Sign-in could not start: your browser could not be opened.';
  let cloud;
  let app;
  let toasts;

  before(async () => {
    ({ cloud, app } = await startOnSignInPage());
    // Every view and status the sign-in page shows, as it changes.
    await app.session.execute(`
      window.__views = [];
      const seen = () => {
        const view = document.querySelector('[data-view]');
        const now = view ? [view.dataset.view, view.querySelector('[data-status]')?.dataset.status].filter(Boolean).join(':') : '';
        if (window.__views.at(-1) !== now) window.__views.push(now);
      };
      new MutationObserver(seen).observe(document.body, { subtree: true, childList: true, attributes: true });
      seen();`);
    toasts = await watchToasts(app.session);
  });

  after(() => endDemo({ cloud, app }));

  // The listener binds 127.0.0.1 and ::1 alike: a program on either one keeps the redirect from it.
  const cases = [
    { name: 'another program listens on 127.0.0.1:4000', hold: '127.0.0.1', toast: LISTENER_TOAST, cause: 'Failed to start OAuth listener: no free port among 4000 (Address already in use (os error 98))' },
    { name: 'another program listens on [::1]:4000', hold: '::1', toast: LISTENER_TOAST, cause: 'Failed to start OAuth listener: no free port among 4000 (Address already in use (os error 98))' },
    { name: 'the browser cannot be opened', browserFails: true, toast: BROWSER_TOAST, cause: 'xdg-open failed with exit code 3: xdg-open: no method available for opening' },
  ];
  for (const c of cases) {
    test(`when ${c.name}, the page says so in a toast, logs it and goes back to its button at once`, async (t) => {
      const { session } = app;
      let holder;
      if (c.hold) {
        try {
          holder = await holdPort(c.hold);
        } catch (error) {
          if (c.hold === '::1' && error.code === 'EADDRNOTAVAIL') return t.skip('no IPv6 loopback here');
          throw error;
        }
      }
      if (c.browserFails) app.browser.fail(true);
      try {
        const opened = app.browser.opened().length;
        const before = (await toasts.withKinds()).length;
        await session.execute('window.__views = window.__views.slice(-1)');
        await session.click('[data-sign-in]');
        // Back on the button without passing through the timeout view.
        const views = await waitFor(async () => {
          const now = await session.execute('return window.__views');
          return now.at(-1) === 'default' && now.length > 1 ? now : false;
        }, 'the sign-in page to leave its waiting view');
        assert.deepEqual(views, ['default', 'status:connecting', 'default']);
        assert.deepEqual((await toasts.withKinds()).slice(before), [['error', c.toast]]);
        const line = await waitFor(
          () => app.home.log().split('\n').find((l) => l.includes('[ERROR] Sign-in could not start: ') && l.includes(c.cause)),
          'the log line',
        );
        assert.match(line, /\[webview:[^\]]*\]\[ERROR\] Sign-in could not start: /);
        assert.equal(app.browser.opened().length, opened, 'no browser page was opened');
        // Nothing is left listening: the port is free for the next try.
        assert.equal((await session.invoke('plugin:oauth|cancel', { port: 4000 })).ok, false);
      } finally {
        app.browser.fail(false);
        await new Promise((resolve) => (holder ? holder.close(resolve) : resolve()));
      }
    });
  }

  test('with the port free and the browser back, signing in works', async () => {
    await signIn(app);
    assert.equal((await storedUser(app)).id, DEMO_USER_ID);
  });
});
