// Sign-in at the account platform (authorization code with a loopback redirect) and Slack's
// authorisation through the backend's callback, key exchange and users.profile.set.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startCloud, call } from '../test-support/helpers.mjs';

let cloud;
before(async () => {
  cloud = await startCloud();
});
after(async () => {
  await cloud.close();
});

const REDIRECT = 'http://localhost:4000/callback';

function authorizeQuery(extra = {}) {
  return new URLSearchParams({ client_id: cloud.oauth.client_id, redirect_uri: REDIRECT, response_type: 'code', ...extra }).toString();
}

function tokenForm(code, extra = {}) {
  return { grant_type: 'authorization_code', code, redirect_uri: REDIRECT, client_id: cloud.oauth.client_id, client_secret: cloud.oauth.client_secret, ...extra };
}

test('the authorization code round trip keeps state and yields tokens that every service accepts', async () => {
  const state = 'st-8f3a b&c=é'; // blanks, ampersand, equals and non-ASCII survive the trip
  const pageReply = await cloud.call('account', 'GET', `/oauth/authorize?${authorizeQuery({ state })}`);
  assert.equal(pageReply.status, 200);
  assert.match(pageReply.text, /data-user="101"/);

  const chosen = await cloud.call('account', 'POST', '/oauth/authorize', {
    form: { client_id: cloud.oauth.client_id, redirect_uri: REDIRECT, response_type: 'code', state, user_id: '101' },
  });
  assert.equal(chosen.status, 302);
  const location = new URL(chosen.headers.get('location'));
  assert.equal(`${location.origin}${location.pathname}`, REDIRECT);
  assert.equal(location.searchParams.get('state'), state);
  const code = location.searchParams.get('code');
  assert.ok(code);

  const tokens = await cloud.call('account', 'POST', '/oauth/token', { form: tokenForm(code) });
  assert.equal(tokens.status, 200);
  assert.equal(tokens.json.token_type, 'Bearer');
  assert.ok(Number.isInteger(tokens.json.expires_in) && tokens.json.expires_in > 0);
  assert.equal(typeof tokens.json.refresh_token, 'string');

  const me = await cloud.call('account', 'GET', '/api/user', { token: tokens.json.access_token });
  assert.equal(me.status, 200);
  assert.equal(me.json.email, 'ava.reyes@northwind.example');
  assert.deepEqual(me.json.organizations, [{ id: 12, name: 'Northwind Studio' }, { id: 27, name: 'Harbor Labs' }]);
  const backendMe = await cloud.call('backend', 'GET', '/api/v1/user', { token: tokens.json.access_token });
  assert.equal(backendMe.json.data.user_id, 101);
  const okrMe = await cloud.call('okr', 'GET', '/api/user', { token: tokens.json.access_token });
  assert.equal(okrMe.json.data.organizations[0].vantrel_id, '12');

  // A code is good once.
  const again = await cloud.call('account', 'POST', '/oauth/token', { form: tokenForm(code) });
  assert.equal(again.status, 400);
  assert.equal(again.json.error, 'invalid_grant');
});

test('refusals of the authorization and token endpoints', async (t) => {
  await t.test('an unregistered redirect address is never redirected to', async () => {
    const r = await cloud.call('account', 'GET', `/oauth/authorize?${authorizeQuery({ redirect_uri: 'http://evil.example/cb', state: 'x' })}`);
    assert.equal(r.status, 400);
    assert.equal(r.headers.get('location'), null);
  });
  await t.test('cancel redirects with access_denied and the state', async () => {
    const r = await cloud.call('account', 'POST', '/oauth/authorize', {
      form: { client_id: cloud.oauth.client_id, redirect_uri: REDIRECT, response_type: 'code', state: 'keep-me', decision: 'deny' },
    });
    const location = new URL(r.headers.get('location'));
    assert.equal(location.searchParams.get('error'), 'access_denied');
    assert.equal(location.searchParams.get('state'), 'keep-me');
    assert.equal(location.searchParams.get('code'), null);
  });
  await t.test('token errors follow the OAuth error shape', async () => {
    const issue = async () => {
      const r = await cloud.call('account', 'POST', '/oauth/authorize', { form: { client_id: cloud.oauth.client_id, redirect_uri: REDIRECT, response_type: 'code', user_id: '102' } });
      return new URL(r.headers.get('location')).searchParams.get('code');
    };
    const cases = [
      { name: 'wrong secret', form: async () => tokenForm(await issue(), { client_secret: 'nope' }), status: 401, error: 'invalid_client' },
      { name: 'other redirect', form: async () => tokenForm(await issue(), { redirect_uri: 'http://127.0.0.1:4000/callback' }), status: 400, error: 'invalid_grant' },
      { name: 'unknown code', form: async () => tokenForm('made-up'), status: 400, error: 'invalid_grant' },
      { name: 'other grant', form: async () => tokenForm(await issue(), { grant_type: 'password' }), status: 400, error: 'unsupported_grant_type' },
    ];
    for (const c of cases) {
      const r = await cloud.call('account', 'POST', '/oauth/token', { form: await c.form() });
      assert.equal(r.status, c.status, c.name);
      assert.equal(r.json.error, c.error, c.name);
      assert.equal(typeof r.json.error_description, 'string', c.name);
    }
  });
  await t.test('a code asked for with a PKCE challenge needs its verifier', async () => {
    const verifier = 'dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk';
    const s256 = 'E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM'; // RFC 7636, appendix B
    const issue = async (pkce) => {
      const r = await cloud.call('account', 'POST', '/oauth/authorize', {
        form: { client_id: cloud.oauth.client_id, redirect_uri: REDIRECT, response_type: 'code', user_id: '102', state: 'p', ...pkce },
      });
      return new URL(r.headers.get('location')).searchParams;
    };
    const cases = [
      { name: 'S256, right verifier', pkce: { code_challenge: s256, code_challenge_method: 'S256' }, verifier, status: 200 },
      { name: 'S256, no verifier', pkce: { code_challenge: s256, code_challenge_method: 'S256' }, status: 400 },
      { name: 'S256, other verifier', pkce: { code_challenge: s256, code_challenge_method: 'S256' }, verifier: verifier.replace('d', 'e'), status: 400 },
      { name: 'S256, the challenge as verifier', pkce: { code_challenge: s256, code_challenge_method: 'S256' }, verifier: s256, status: 400 },
      { name: 'plain, right verifier', pkce: { code_challenge: verifier }, verifier, status: 200 },
      { name: 'plain, short verifier', pkce: { code_challenge: verifier }, verifier: 'short', status: 400 },
      { name: 'no challenge', pkce: {}, status: 200 },
    ];
    for (const c of cases) {
      const code = (await issue(c.pkce)).get('code');
      assert.ok(code, c.name);
      const extra = c.verifier === undefined ? {} : { code_verifier: c.verifier };
      const r = await cloud.call('account', 'POST', '/oauth/token', { form: tokenForm(code, extra) });
      assert.equal(r.status, c.status, c.name);
      if (c.status === 400) assert.equal(r.json.error, 'invalid_grant', c.name);
    }
    for (const pkce of [{ code_challenge: s256, code_challenge_method: 'S512' }, { code_challenge: 'x' }, { code_challenge_method: 'S256' }]) {
      const params = await issue(pkce);
      assert.equal(params.get('error'), 'invalid_request', JSON.stringify(pkce));
      assert.equal(params.get('code'), null);
      assert.equal(params.get('state'), 'p');
    }
    // The sign-in page carries the challenge through the account choice.
    const pageReply = await cloud.call('account', 'GET', `/oauth/authorize?${authorizeQuery({ code_challenge: s256, code_challenge_method: 'S256' })}`);
    assert.match(pageReply.text, new RegExp(`name="code_challenge" value="${s256}"`));
    assert.match(pageReply.text, /name="code_challenge_method" value="S256"/);
  });
  await t.test('tokens we did not issue are refused everywhere', async () => {
    const forged = 'tnwdemo_access_eyJzdWIiOjEwMX0.AAAA';
    for (const [service, p] of [['account', '/api/user'], ['backend', '/api/v1/user'], ['okr', '/api/user']]) {
      const r = await cloud.call(service, 'GET', p, { token: forged });
      assert.equal(r.status, 401, `${service} ${p}`);
    }
  });
  await t.test('auto-approve redirects straight away', async () => {
    await cloud.control('PUT', '/control/auto-approve', { account: 103 });
    const r = await cloud.call('account', 'GET', `/oauth/authorize?${authorizeQuery({ state: 's1' })}`);
    await cloud.control('PUT', '/control/auto-approve', { account: null });
    const location = new URL(r.headers.get('location'));
    const tokens = await cloud.call('account', 'POST', '/oauth/token', { form: tokenForm(location.searchParams.get('code')) });
    const me = await cloud.call('account', 'GET', '/api/user', { token: tokens.json.access_token });
    assert.equal(me.json.id, 103);
    assert.equal(location.searchParams.get('state'), 's1');
  });
});

test('Slack: authorize, backend callback with a deep-link key, key exchange, status update', async () => {
  const token = await cloud.tokenFor(101);
  const redirectUri = `${cloud.urls.backend}/api/v1/callback/slack`;
  // The app puts the values in unencoded, as Slack's page receives them.
  const page = await call(cloud.urls.slack, 'GET', `/oauth/v2/authorize?client_id=4815162342108.1123581321345&user_scope=users:write&redirect_uri=${redirectUri}`);
  assert.equal(page.status, 200);
  const allowed = await call(cloud.urls.slack, 'POST', '/oauth/v2/authorize', { form: { client_id: '4815162342108.1123581321345', redirect_uri: redirectUri, user_scope: 'users:write', decision: 'allow' } });
  assert.equal(allowed.status, 302);
  const callback = await fetch(allowed.headers.get('location'));
  const html = await callback.text();
  const key = decodeURIComponent(/tarnwellhq:\/\/slack\?key=([^"&]+)/.exec(html)[1]);

  const anonymous = await cloud.call('backend', 'GET', `/api/v1/token/slack?token=${encodeURIComponent(key)}`);
  assert.equal(anonymous.status, 401, 'the exchange needs the account token');
  const exchanged = await cloud.call('backend', 'GET', `/api/v1/token/slack?token=${encodeURIComponent(key)}`, { token });
  assert.equal(exchanged.status, 200);
  const slackToken = exchanged.json.slack_token;
  const reused = await cloud.call('backend', 'GET', `/api/v1/token/slack?token=${encodeURIComponent(key)}`, { token });
  assert.equal(reused.status, 404, 'a key is good once');

  const profile = JSON.stringify({ status_text: 'Tarnwell', status_emoji: ':zap:', status_expiration: 1900000000 });
  const set = await call(cloud.urls.slack, 'POST', '/api/users.profile.set', { token: slackToken, form: { profile } });
  assert.equal(set.status, 200);
  assert.equal(set.json.ok, true);
  assert.match(set.text, /"ok":true/);
  const statuses = await cloud.control('GET', '/control/slack/status');
  assert.equal(Object.values(statuses.data)[0].status_text, 'Tarnwell');

  const badAuth = await call(cloud.urls.slack, 'POST', '/api/users.profile.set', { token: token, form: { profile } });
  assert.deepEqual(badAuth.json, { ok: false, error: 'invalid_auth' });
});
