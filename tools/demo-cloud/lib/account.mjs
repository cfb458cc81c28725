// The account platform: OAuth 2.0 authorization code sign-in with a loopback redirect, the token
// endpoint, the user endpoint and the sign-up page.
import crypto from 'node:crypto';
import { Router, HttpError, json, html, redirect, escapeHtml } from './http.mjs';
import { bearer } from './tokens.mjs';
import { page } from './backend.mjs';

const CODE_TTL_MS = 10 * 60 * 1000;

function withQuery(uri, params) {
  const url = new URL(uri);
  for (const [k, v] of Object.entries(params)) if (v !== undefined && v !== null) url.searchParams.set(k, v);
  return url.toString();
}

// Checks the client and the redirect address. A bad client or redirect is shown on the page
// itself: an authorization server never redirects to an address it cannot vouch for.
function checkClient(q, ctx) {
  if (q.client_id !== ctx.oauth.client_id) return 'The application asking you to sign in is not known to this account platform.';
  if (typeof q.redirect_uri !== 'string' || !ctx.oauth.redirect_uris.includes(q.redirect_uri)) return 'The application asked to return to an address that is not registered for it.';
  return null;
}

export class OAuthCodes {
  constructor() {
    this.codes = new Map();
  }
  issue(grant) {
    const code = crypto.randomBytes(24).toString('base64url');
    this.codes.set(code, { ...grant, expires: Date.now() + CODE_TTL_MS });
    return code;
  }
  // Single use: a code is gone once presented, right or wrong.
  take(code) {
    if (typeof code !== 'string') return null;
    const grant = this.codes.get(code);
    this.codes.delete(code);
    if (!grant || grant.expires < Date.now()) return null;
    return grant;
  }
}

// PKCE (RFC 7636): a code asked for with a code_challenge is exchanged only together with the
// code_verifier it was made from, so a program that catches the redirect cannot use the code.
const VERIFIER = /^[A-Za-z0-9\-._~]{43,128}$/;

// The request's challenge as {challenge, method}, null without one, or an error text.
function pkceChallenge(q) {
  if (q.code_challenge === undefined) return q.code_challenge_method === undefined ? null : 'code_challenge_method without a code_challenge.';
  const method = q.code_challenge_method ?? 'plain';
  if (method !== 'S256' && method !== 'plain') return 'Only the code challenge methods S256 and plain are supported.';
  if (typeof q.code_challenge !== 'string' || !VERIFIER.test(q.code_challenge)) return 'The code_challenge is malformed.';
  return { challenge: q.code_challenge, method };
}

function verifierMatches(pkce, verifier) {
  if (typeof verifier !== 'string' || !VERIFIER.test(verifier)) return false;
  const derived = pkce.method === 'S256' ? crypto.createHash('sha256').update(verifier, 'ascii').digest('base64url') : verifier;
  return safeEqual(derived, pkce.challenge);
}

// Answers the redirect with a code, or with invalid_request for a bad PKCE challenge.
function approve(ctx, q, userId) {
  const pkce = pkceChallenge(q);
  if (typeof pkce === 'string') return redirect(withQuery(q.redirect_uri, { error: 'invalid_request', error_description: pkce, state: q.state }));
  const code = ctx.oauthCodes.issue({ user_id: userId, client_id: q.client_id, redirect_uri: q.redirect_uri, pkce });
  return redirect(withQuery(q.redirect_uri, { code, state: q.state }));
}

function signInPage(ctx, q) {
  const hidden = ['client_id', 'redirect_uri', 'response_type', 'state', 'scope', 'code_challenge', 'code_challenge_method']
    .filter((k) => q[k] !== undefined)
    .map((k) => `<input type="hidden" name="${k}" value="${escapeHtml(q[k])}">`)
    .join('');
  const users = [...ctx.state.users.values()]
    .map((u) => `<button type="submit" name="user_id" value="${u.id}" data-user="${u.id}"><strong>${escapeHtml(u.name)}</strong><br><small>${escapeHtml(u.email)}</small></button>`)
    .join('');
  return html(
    200,
    page(
      'Sign in to Corvane',
      `<p>Choose a demo account to continue to Tarnwell.</p><form method="post" action="/oauth/authorize">${hidden}${users}
<button type="submit" name="decision" value="deny" data-deny>Cancel</button></form>
<p><small>This is the local demo of the account platform; no password is needed.</small></p>`,
    ),
  );
}

export function accountRouter() {
  const r = new Router();
  r.get('/oauth/authorize', (req, ctx) => {
    const q = req.query;
    const problem = checkClient(q, ctx);
    if (problem) return html(400, page('Sign-in problem', `<p>${escapeHtml(problem)}</p>`));
    if (q.response_type !== 'code') return redirect(withQuery(q.redirect_uri, { error: 'unsupported_response_type', state: q.state }));
    if (ctx.oauth.autoApprove !== null && ctx.state.user(ctx.oauth.autoApprove)) return approve(ctx, q, ctx.oauth.autoApprove);
    return signInPage(ctx, q);
  });
  r.post('/oauth/authorize', (req, ctx) => {
    const q = req.body || {};
    const problem = checkClient(q, ctx);
    if (problem) return html(400, page('Sign-in problem', `<p>${escapeHtml(problem)}</p>`));
    if (q.response_type !== 'code') return redirect(withQuery(q.redirect_uri, { error: 'unsupported_response_type', state: q.state }));
    if (q.decision === 'deny') return redirect(withQuery(q.redirect_uri, { error: 'access_denied', error_description: 'The user cancelled the sign-in.', state: q.state }));
    const user = ctx.state.user(q.user_id);
    if (!user) return signInPage(ctx, q);
    return approve(ctx, q, user.id);
  });
  r.post('/oauth/token', (req, ctx) => {
    const b = req.body && typeof req.body === 'object' ? req.body : {};
    if (b.grant_type !== 'authorization_code')
      return json(400, { error: 'unsupported_grant_type', error_description: 'Only the authorization_code grant is offered.' });
    if (b.client_id !== ctx.oauth.client_id || typeof b.client_secret !== 'string' || !safeEqual(b.client_secret, ctx.oauth.client_secret))
      return json(401, { error: 'invalid_client', error_description: 'Client authentication failed.' });
    const grant = ctx.oauthCodes.take(b.code);
    if (!grant || grant.client_id !== b.client_id) return json(400, { error: 'invalid_grant', error_description: 'The authorization code is invalid, expired or already used.' });
    if (grant.redirect_uri !== b.redirect_uri) return json(400, { error: 'invalid_grant', error_description: 'The redirect_uri does not match the authorization request.' });
    if (grant.pkce && !verifierMatches(grant.pkce, b.code_verifier))
      return json(400, { error: 'invalid_grant', error_description: 'The code_verifier does not match the code_challenge of the authorization request.' });
    return json(200, {
      token_type: 'Bearer',
      expires_in: 31536000,
      access_token: ctx.tokens.issue('access', grant.user_id),
      refresh_token: ctx.tokens.issue('refresh', grant.user_id),
      scope: '',
    });
  });
  r.get('/api/user', (req, ctx) => {
    const token = bearer(req.headers);
    const payload = token ? ctx.tokens.verify(token, 'access') : null;
    const user = payload ? ctx.state.user(payload.sub) : null;
    if (!user) throw new HttpError(401, 'Unauthenticated.');
    return json(200, ctx.state.accountUser(user));
  });
  r.get('/signup', (req, ctx) =>
    html(
      200,
      page(
        'Create your Corvane account',
        `<p>Sign-up is closed on this local demo of the account platform.</p><p>Use one of the demo accounts instead:</p><ul>${[...ctx.state.users.values()]
          .map((u) => `<li>${escapeHtml(u.name)} <small>(${escapeHtml(u.email)})</small></li>`)
          .join('')}</ul>`,
      ),
    ),
  );
  return r;
}

function safeEqual(a, b) {
  const x = Buffer.from(String(a));
  const y = Buffer.from(String(b));
  return x.length === y.length && crypto.timingSafeEqual(x, y);
}
