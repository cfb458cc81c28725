// Slack: the OAuth authorize page, the Web API method users.profile.set, and the one-time codes
// and keys behind the backend's Slack callback and token exchange.
import crypto from 'node:crypto';
import { Router, json, html, redirect, escapeHtml } from './http.mjs';
import { bearer } from './tokens.mjs';
import { page } from './backend.mjs';

const TTL_MS = 10 * 60 * 1000;

export class SlackGrants {
  constructor(tokens, slackUser) {
    this.tokens = tokens;
    this.slackUser = slackUser;
    this.codes = new Map();
    this.keys = new Map();
    this.statuses = new Map(); // slack user -> last status
  }
  issueCode(redirectUri) {
    const code = crypto.randomBytes(18).toString('base64url');
    this.codes.set(code, { redirect_uri: redirectUri, user: this.slackUser, expires: Date.now() + TTL_MS });
    return code;
  }
  redeemCode(code, redirectUri) {
    if (typeof code !== 'string') return null;
    const grant = this.codes.get(code);
    this.codes.delete(code);
    if (!grant || grant.expires < Date.now() || grant.redirect_uri !== redirectUri) return null;
    return grant;
  }
  issueKey(grant) {
    const key = crypto.randomBytes(18).toString('base64url');
    this.keys.set(key, { token: this.tokens.issue('slack', grant.user), expires: Date.now() + TTL_MS });
    return key;
  }
  redeemKey(key) {
    if (typeof key !== 'string') return null;
    const entry = this.keys.get(key);
    this.keys.delete(key);
    if (!entry || entry.expires < Date.now()) return null;
    return entry.token;
  }
}

function checkAuthorize(q, ctx) {
  if (q.client_id !== ctx.slackConfig.client_id) return 'This Slack app is not known.';
  if (q.redirect_uri !== `${ctx.urls.backend}/api/v1/callback/slack`) return 'The redirect address is not registered for this Slack app.';
  return null;
}

function finish(q, params) {
  const url = new URL(q.redirect_uri);
  for (const [k, v] of Object.entries(params)) if (v !== undefined && v !== null) url.searchParams.set(k, v);
  return redirect(url.toString());
}

export function slackRouter() {
  const r = new Router();
  r.get('/oauth/v2/authorize', (req, ctx) => {
    const q = req.query;
    const problem = checkAuthorize(q, ctx);
    if (problem) return html(400, page('Slack authorisation problem', `<p>${escapeHtml(problem)}</p>`));
    if (ctx.slackConfig.autoApprove) return finish(q, { code: ctx.slack.issueCode(q.redirect_uri), state: q.state });
    const hidden = ['client_id', 'redirect_uri', 'user_scope', 'state']
      .filter((k) => q[k] !== undefined)
      .map((k) => `<input type="hidden" name="${k}" value="${escapeHtml(q[k])}">`)
      .join('');
    return html(
      200,
      page(
        `Tarnwell wants to access ${ctx.slackConfig.team || 'your Slack workspace'}`,
        `<p>Tarnwell will be able to set your status (${escapeHtml(q.user_scope || 'users:write')}).</p><form method="post" action="/oauth/v2/authorize">${hidden}
<button class="primary" type="submit" name="decision" value="allow" data-allow>Allow</button><button type="submit" name="decision" value="deny" data-deny>Cancel</button></form>`,
      ),
    );
  });
  r.post('/oauth/v2/authorize', (req, ctx) => {
    const q = req.body || {};
    const problem = checkAuthorize(q, ctx);
    if (problem) return html(400, page('Slack authorisation problem', `<p>${escapeHtml(problem)}</p>`));
    if (q.decision !== 'allow') return finish(q, { error: 'access_denied', state: q.state });
    return finish(q, { code: ctx.slack.issueCode(q.redirect_uri), state: q.state });
  });
  r.post('/api/users.profile.set', (req, ctx) => {
    const token = bearer(req.headers);
    if (!token) return json(200, { ok: false, error: 'not_authed' });
    const payload = ctx.tokens.verify(token, 'slack');
    if (!payload) return json(200, { ok: false, error: 'invalid_auth' });
    let profile = req.body && req.body.profile;
    if (typeof profile === 'string') {
      try {
        profile = JSON.parse(profile);
      } catch {
        return json(200, { ok: false, error: 'invalid_profile' });
      }
    }
    if (!profile || typeof profile !== 'object' || Array.isArray(profile)) return json(200, { ok: false, error: 'invalid_profile' });
    const { status_text = '', status_emoji = '', status_expiration = 0 } = profile;
    if (typeof status_text !== 'string' || status_text.length > 100) return json(200, { ok: false, error: 'too_long' });
    if (typeof status_emoji !== 'string' || (status_emoji && !/^:[a-z0-9_+-]+:$/.test(status_emoji))) return json(200, { ok: false, error: 'invalid_emoji' });
    if (!Number.isInteger(status_expiration) || status_expiration < 0) return json(200, { ok: false, error: 'invalid_expiration' });
    const status = { status_text, status_emoji, status_expiration, set_at: new Date().toISOString() };
    ctx.slack.statuses.set(payload.sub, status);
    return json(200, { ok: true, profile: { real_name: ctx.slackConfig.user, status_text, status_emoji, status_expiration } });
  });
  return r;
}
