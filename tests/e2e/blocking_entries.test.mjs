// Blocked-site entries written with a port or a trailing dot, from the lobby's blocklist to the
// browser: the list keeps them as typed and says that the whole site is blocked; the proxy script
// sends the site to the intercepting proxy, which answers it with the block page.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { waitFor } from './lib/app.mjs';
import { curlAs, pacRoutes, systemProxy, tunnelGet } from './lib/blocking.mjs';
import { endDemo, openLobby, startSignedIn } from './lib/demo.mjs';
import { watchToasts } from './lib/ui.mjs';

const SESSION = 3; // "Design Review Focus": standard, live at 13:00
const MITM = '127.0.0.1:50000';
const PROXY = `PROXY ${MITM}; DIRECT`;
const BLOCK_TITLE = 'Site blocked — TarnwellApp';

describe('blocked sites written with a port or a trailing dot', () => {
  let cloud;
  let app;

  before(async () => {
    ({ cloud, app } = await startSignedIn({ at: '13:00' }));
  });

  after(() => endDemo({ cloud, app }));

  test('are kept as typed, blocked as whole sites, and the user is told', async () => {
    const { session } = app;
    await openLobby(app);
    await session.click(`[data-session-card="${SESSION}"][data-status="ongoing"] [data-action="join"]`);
    await session.waitForSelector('[data-join-session][data-status="ongoing"]');
    await session.click('[data-action="blocker"]');
    await session.click('[data-panel="blocker"] [data-mode="custom"]');
    await session.click('[data-panel="blocker"] [data-action="edit-list"]');
    const toasts = await watchToasts(session);
    for (const [entry, host] of [['example.com.', 'example.com'], ['example.org:8080', 'example.org']]) {
      await session.type('[data-tag-input]', `${entry}\uE007`);
      await session.waitForText(entry, { css: '[data-url-tags]' });
      await toasts.seen(`Blocking works on whole sites: "${entry}" blocks all of ${host}.`);
    }
    await session.click('[data-panel="blocker"] [data-action="save"]');
    await session.waitForSelector('[data-panel="blocker"] [data-mode="custom"]:checked');
    await session.click('[data-panel="blocker"] [data-action="save"]');
    await session.waitForSelector('[data-panel="default"]');
    await session.click('[data-action="get-started"]');
    await session.waitForRoute(`/session/${SESSION}`);

    const [join] = await waitFor(async () => (await cloud.requests({ method: 'POST', path: `/api/v1/sessions/${SESSION}/participants` })).filter((r) => r.status), 'the join');
    assert.deepEqual(join.body.website_blocker.urls, ['example.com.', 'example.org:8080']);

    const { url: pacUrl } = await waitFor(() => {
      const now = systemProxy(app);
      return now.enabled ? now : false;
    }, 'the system auto-proxy to be enabled');
    await waitFor(() => app.home.log().includes(`Proxy listening on ${MITM}`), 'the intercepting proxy to listen');
    const targets = ['https://www.example.com/', 'https://example.org/', 'https://example.com./', 'https://example.net/'];
    assert.deepEqual(await pacRoutes(pacUrl, targets), [PROXY, PROXY, PROXY, 'DIRECT']);

    // The intercepting proxy blocks the same hosts, in a tunnel and in plain HTTP, under a
    // certificate that names them.
    const root = (await session.invoke('get_certificate_path')).value;
    const tunnel = await tunnelGet(MITM, 'https://www.example.com/', { cacert: root });
    assert.equal(tunnel.authorized, true, tunnel.authorizationError);
    assert.deepEqual(tunnel.altNames.sort(), ['example.com', 'example.org', 'www.example.com', 'www.example.org']);
    assert.equal(tunnel.status, 403);
    assert.ok(tunnel.body.includes(`<title>${BLOCK_TITLE}</title>`), tunnel.body.slice(0, 300));
    const plain = await curlAs(PROXY, 'http://example.org/');
    assert.equal(plain.status, 403, plain.verbose);
    assert.equal((await curlAs(PROXY, 'http://example.net/')).status, 502);
  });
});
