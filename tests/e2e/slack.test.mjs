// Connecting Slack with the real pages and the demo cloud: the Integration tab opens Slack's
// authorize page, the browser (here the test) follows it to the backend's callback page, which
// hands the one-time key to a second launch of the app through the tarnwellhq:// deep link; the
// running app exchanges the key for the Slack token and the tab shows Slack as connected.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { after, before, describe, test } from 'node:test';

import { binaryPath, waitFor } from './lib/app.mjs';
import { endDemo, startSignedIn } from './lib/demo.mjs';
import { closeSettings, openSettings, storeValue, watchToasts } from './lib/ui.mjs';

const SLACK_CLIENT_ID = '4815162342108.1123581321345';

// What a browser does with the authorize address: follows the redirects to the backend's
// callback page and takes the deep link that page opens.
async function followToDeepLink(address) {
  let next = address;
  for (let hop = 0; hop < 5; hop++) {
    const res = await fetch(next, { redirect: 'manual' });
    const body = await res.text();
    const location = res.headers.get('location');
    if (res.status >= 300 && res.status < 400 && location) {
      next = new URL(location, next).href;
      continue;
    }
    assert.equal(res.status, 200, `${next}: ${body}`);
    const link = /<a id="open" href="([^"]+)"/.exec(body)?.[1];
    assert.ok(link, `no deep link on ${next}: ${body}`);
    return { callback: next, link: link.replaceAll('&amp;', '&') };
  }
  throw new Error(`too many redirects from ${address}`);
}

// A second launch of the app with `args`, in the running app's home: it hands them over and ends.
function secondLaunch(app, args) {
  const env = { ...process.env, ...app.home.env };
  delete env.DISPLAY;
  const run = spawnSync(binaryPath(), args, { env, encoding: 'utf8', timeout: 20000 });
  assert.equal(run.status, 0, run.stderr);
}

describe('Slack sign-in through the deep link', () => {
  let cloud;
  let app;
  let link;

  before(async () => {
    ({ cloud, app } = await startSignedIn({ prepare: (c) => c.control('PUT', 'auto-approve', { slack: true }) }));
  });

  after(() => endDemo({ cloud, app }));

  test('"Connect" opens the Slack authorize page, whose callback gives the deep link', async () => {
    const { session } = app;
    // The test plays the browser from here on.
    app.browser.follow(false);
    const before = app.browser.opened().length;
    await openSettings(app, 'integration');
    await session.waitForSelector('[data-row="slack"][data-connected="false"] [data-action="slack-connect"]');
    await session.click('[data-action="slack-connect"]');
    const address = (await app.browser.waitForOpened(before + 1))[before];
    assert.equal(
      address,
      `${cloud.urls.slack}/oauth/v2/authorize?client_id=${SLACK_CLIENT_ID}&user_scope=users:write&redirect_uri=${cloud.urls.backend}/api/v1/callback/slack`,
    );
    const followed = await followToDeepLink(address);
    assert.match(followed.callback, new RegExp(`^${cloud.urls.backend}/api/v1/callback/slack\\?code=`));
    link = followed.link;
    assert.match(link, /^tarnwellhq:\/\/slack\?key=[\w-]+$/);
  });

  test('a second launch with the deep link stores the Slack token and the tab shows Slack connected', async () => {
    const { session } = app;
    assert.ok(link, 'the previous test found the deep link');
    assert.equal(await storeValue(session, 'slack_access_token'), undefined);
    const toasts = await watchToasts(session);
    secondLaunch(app, [link]);

    await toasts.seen('Slack has been integrated');
    await session.waitForSelector('[data-row="slack"][data-connected="true"] [data-action="slack-disconnect"]');
    const token = await waitFor(async () => (await storeValue(session, 'slack_access_token')) || false, 'the stored Slack token');
    assert.equal(typeof token, 'string');

    // One exchange, with the key and the account token.
    const exchanges = await cloud.requests({ service: 'backend', method: 'GET', path: '/api/v1/token/slack' });
    assert.equal(exchanges.length, 1);
    assert.equal(exchanges[0].status, 200);
    assert.equal(exchanges[0].headers.authorization, 'Bearer [redacted]');
    // The key never reaches the app's log.
    const key = new URL(link.replace('tarnwellhq://', 'http://')).searchParams.get('key');
    assert.equal(app.driverLog().includes(key), false, 'the key is not logged');

    // The stored token is the one Slack accepts: the session status goes through with it.
    const presence = await session.invoke('set_presence', { duration: 1500 });
    assert.equal(presence.ok, true, JSON.stringify(presence));
    assert.match(presence.value, /"ok":true/);
    const statuses = Object.values((await cloud.control('GET', 'slack/status')).data);
    assert.equal(statuses.length, 1);
    assert.equal(statuses[0].status_text, 'Tarnwell');
    assert.equal(statuses[0].status_emoji, ':zap:');
  });

  test('the key is single-use: launching with it again changes nothing', async () => {
    const { session } = app;
    const token = await storeValue(session, 'slack_access_token');
    await cloud.clearRequests();
    secondLaunch(app, [link]);
    await waitFor(async () => (await cloud.requests({ method: 'GET', path: '/api/v1/token/slack' })).some((r) => r.status), 'the second exchange');
    const [again] = await cloud.requests({ method: 'GET', path: '/api/v1/token/slack' });
    assert.equal(again.status, 404);
    assert.equal(await storeValue(session, 'slack_access_token'), token);
  });

  test('"Disconnect" forgets the token', async () => {
    const { session } = app;
    const toasts = await watchToasts(session);
    await session.click('[data-action="slack-disconnect"]');
    await toasts.seen('Slack has been disconnected');
    await session.waitForSelector('[data-row="slack"][data-connected="false"] [data-action="slack-connect"]');
    assert.equal(await storeValue(session, 'slack_access_token'), null);
    await closeSettings(app);
  });
});
