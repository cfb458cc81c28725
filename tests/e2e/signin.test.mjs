// Signing in through the account platform and out again, with the real pages and the demo cloud.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { DEMO_USER_ID } from './lib/cloud.mjs';
import { endDemo, openMain, signIn, signOut, startDemo } from './lib/demo.mjs';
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
