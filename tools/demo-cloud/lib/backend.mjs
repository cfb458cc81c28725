// The maker's backend: REST API under /api/v1 with {data, meta} envelopes, private-channel
// authorisation, the Slack token exchange, certificate signing, track and model files and the
// release feed.
import fs from 'node:fs';
import path from 'node:path';
import crypto from 'node:crypto';
import { Router, HttpError, json, html, empty, stream, escapeHtml, text } from './http.mjs';
import { bearer } from './tokens.mjs';
import { clampDuration, round2, syntheticPresence, initials } from './state.mjs';
import { parseSchedule, scheduleOffset, MINUTE } from './time.mjs';
import { SOCKET_ID } from './realtime.mjs';
import { wavFor } from './wav.mjs';

const SUPPORT_TYPES = new Set(['bug', 'feature', 'help', 'feedback']);
const IMAGE_TYPES = new Set(['image/jpeg', 'image/png', 'image/gif', 'image/webp', 'image/svg+xml']);
const EMAIL = /^[^\s@]+@[^\s@]+\.[^\s@]+$/;

export function currentUser(req, ctx) {
  const token = bearer(req.headers);
  const payload = token ? ctx.tokens.verify(token, 'access') : null;
  const user = payload ? ctx.state.user(payload.sub) : null;
  if (!user) throw new HttpError(401, 'Unauthenticated.');
  return user;
}

function intParam(value, name) {
  if (!/^-?\d{1,15}$/.test(String(value))) throw new HttpError(404, `No ${name} ${value}.`);
  return Number(value);
}

function sessionFor(req, ctx, user) {
  const id = intParam(req.params.id, 'session');
  const s = ctx.state.sessions.get(id);
  if (!s || !ctx.state.canSee(s, user)) throw new HttpError(404, 'Session not found.');
  return s;
}

function participationFor(req, ctx, user) {
  const id = intParam(req.params.participation, 'participation');
  const p = ctx.state.participations.get(id);
  if (!p) throw new HttpError(404, 'Participation not found.');
  if (p.user_id !== user.id) throw new HttpError(403, 'This participation belongs to someone else.');
  return p;
}

function taskFor(req, ctx, user) {
  const id = intParam(req.params.id, 'task');
  const t = ctx.state.tasks.get(id);
  if (!t || t.user_id !== user.id) throw new HttpError(404, 'Task not found.');
  return t;
}

function requireObject(body) {
  if (!body || typeof body !== 'object' || Array.isArray(body)) throw new HttpError(422, 'The request body must be a JSON object.');
  return body;
}

function scoreValue(body, { min, max }) {
  const score = Number(requireObject(body).score);
  if (body.score === null || body.score === '' || !Number.isFinite(score) || score < min || score > max)
    throw new HttpError(422, `"score" must be a number from ${min} to ${max}.`);
  return score;
}

function nonBlank(value, field) {
  if (typeof value !== 'string' || !value.trim()) throw new HttpError(422, `The ${field} field is required.`, { errors: { [field]: [`The ${field} field is required.`] } });
  return value.trim();
}

function bool(v) {
  return v === true || v === 1 || v === '1' || v === 'true';
}

function fileUrl(ctx, kind, name) {
  return `${ctx.urls.backend}/files/${kind}/${name.split('/').map(encodeURIComponent).join('/')}`;
}

function storeUpload(ctx, kind, file) {
  const ext = { 'image/jpeg': '.jpg', 'image/png': '.png', 'image/gif': '.gif', 'image/webp': '.webp', 'image/svg+xml': '.svg' }[file.mimeType] || '.bin';
  const name = `${ctx.state.ids.file++}-${crypto.randomBytes(4).toString('hex')}${ext}`;
  ctx.state.uploads.set(`${kind}/${name}`, { type: file.mimeType, data: file.data });
  return fileUrl(ctx, kind, name);
}

// Resolves `name` below `root`, refusing NUL, "..", absolute names and anything that leaves it.
function safeJoin(root, name) {
  if (!root || typeof name !== 'string' || !name || name.includes('\0')) return null;
  const parts = name.split('/');
  if (parts.some((p) => p === '' || p === '.' || p === '..')) return null;
  const full = path.resolve(root, ...parts);
  return full.startsWith(path.resolve(root) + path.sep) ? full : null;
}

function sendFile(full, type) {
  let st;
  try {
    st = fs.statSync(full);
  } catch {
    return null;
  }
  if (!st.isFile()) return null;
  return stream(200, fs.createReadStream(full), st.size, { 'Content-Type': type });
}

export function backendRouter() {
  const r = new Router();

  // ---- current user ----------------------------------------------------------------------------
  r.get('/api/v1/user', (req, ctx) => {
    const user = currentUser(req, ctx);
    return json(200, { data: ctx.state.backendUser(user), meta: { stats: ctx.state.stats(user) } });
  });
  r.get('/api/v1/user/ranking', (req, ctx) => {
    const user = currentUser(req, ctx);
    const orgId = req.query.org_id !== undefined ? Number(req.query.org_id) : user.organizations[0];
    if (!user.organizations.includes(orgId)) throw new HttpError(403, 'You are not a member of this organization.');
    const u = ctx.state.backendUser(user, orgId);
    return json(200, { data: { rank: u.rank, ffs: u.ffs, level: u.level, achievement_earned: u.achievement_earned } });
  });
  r.post('/api/v1/user/profile', (req, ctx) => {
    const user = currentUser(req, ctx);
    const body = requireObject(req.body);
    if (body.timezone !== undefined) {
      if (typeof body.timezone !== 'string' || !body.timezone || body.timezone.length > 64) throw new HttpError(422, 'The timezone field must be a time zone name.');
      try {
        new Intl.DateTimeFormat('en-US', { timeZone: body.timezone });
      } catch {
        throw new HttpError(422, `Unknown time zone ${body.timezone}.`);
      }
      user.timezone = body.timezone;
    }
    return json(200, { message: 'Profile updated.', data: ctx.state.backendUser(user) });
  });
  r.post('/api/v1/user/profile/avatar', (req, ctx) => {
    const user = currentUser(req, ctx);
    const file = req.files.find((f) => f.field === 'image' || f.field === 'file');
    if (!file) throw new HttpError(422, 'Send the image as the multipart field "image" or "file".');
    if (!IMAGE_TYPES.has(file.mimeType) || file.mimeType === 'image/svg+xml') throw new HttpError(422, 'The avatar must be a JPEG, PNG, GIF or WebP image.');
    if (file.data.length > 10 * 1024 * 1024) throw new HttpError(413, 'The avatar may be at most 10MB.');
    const url = storeUpload(ctx, 'avatars', file);
    user.avatar = url;
    return json(200, { url, data: { url, avatar: url } });
  });
  r.delete('/api/v1/user/profile/avatar', (req, ctx) => {
    const user = currentUser(req, ctx);
    user.avatar = null;
    return json(200, { message: 'Avatar removed.' });
  });
  r.get('/api/v1/user/titles', (req, ctx) => {
    const user = currentUser(req, ctx);
    const titles = ctx.state.titlesOf(user);
    return json(200, { data: { titles, equipped_title: titles.find((t) => t.id === user.equipped_title_id) || null } });
  });
  r.put('/api/v1/user/titles', (req, ctx) => {
    const user = currentUser(req, ctx);
    const id = requireObject(req.body).title_id;
    const title = ctx.state.titlesOf(user).find((t) => t.id === id);
    if (!title) throw new HttpError(404, 'Title not found.');
    if (!title.unlocked) throw new HttpError(422, 'This title is still locked.');
    user.equipped_title_id = id;
    return json(200, { message: 'Title equipped.', data: title });
  });
  r.delete('/api/v1/user/titles', (req, ctx) => {
    const user = currentUser(req, ctx);
    user.equipped_title_id = null;
    return json(200, { message: 'Title removed.' });
  });
  r.post('/api/v1/user/sync', (req, ctx) => {
    const user = currentUser(req, ctx);
    const orgs = requireObject(req.body).orgs;
    if (!Array.isArray(orgs) || orgs.some((o) => !o || typeof o !== 'object' || o.id === undefined)) throw new HttpError(422, '"orgs" must be a list of {id, name}.');
    const unknown = orgs.filter((o) => !user.organizations.includes(Number(o.id)));
    if (unknown.length) throw new HttpError(422, `Unknown organization ${unknown[0].id}.`);
    return json(200, { message: 'User synced.', data: { user_id: user.id, orgs: orgs.map((o) => ({ id: Number(o.id), name: o.name })) } });
  });
  r.get('/api/v1/user/achievements', (req, ctx) => {
    const user = currentUser(req, ctx);
    const list = ctx.state.achievementsOf(user);
    const badges = list.filter((a) => a.has_badge);
    const unlocked = list.filter((a) => a.is_unlocked).length;
    return json(200, {
      data: {
        achievements: list,
        stats: {
          total_achievements: list.length,
          unlocked_count: unlocked,
          overall_progress: list.length ? Math.round((unlocked / list.length) * 100) : 0,
          total_badges: badges.length,
          badges_earned: badges.filter((a) => a.is_unlocked).length,
        },
      },
    });
  });

  // ---- settings, models, notifications, referral, support --------------------------------------
  r.get('/api/v1/settings/web-blocker', (req, ctx) => {
    currentUser(req, ctx);
    return json(200, { data: ctx.state.websites });
  });
  r.get('/api/v1/models', (req, ctx) => {
    currentUser(req, ctx);
    return json(200, { status: 'success', data: ctx.state.models.map(({ id, name, size, filename }) => ({ id, name, size, filename })) });
  });
  r.post('/api/v1/models/:id', (req, ctx) => {
    currentUser(req, ctx);
    const id = intParam(req.params.id, 'model');
    const model = ctx.state.models.find((m) => m.id === id);
    if (!model) throw new HttpError(404, 'Model not found.');
    const folder = model.filename.split('/')[0];
    return json(200, {
      status: 'success',
      data: { id: model.id, name: model.name, filename: model.filename, url: fileUrl(ctx, 'models', model.filename), tokenizer: fileUrl(ctx, 'models', `${folder}/tokenizer.json`) },
    });
  });
  r.get('/api/v1/notifications', (req, ctx) => {
    const user = currentUser(req, ctx);
    const list = ctx.state.notifications.filter((n) => n.user_id === user.id).sort((a, b) => b.created_at - a.created_at || b.id - a.id);
    return json(200, { data: list.map((n) => ctx.state.notificationRecord(n)) });
  });
  r.get('/api/v1/announcement', (req, ctx) => {
    return json(200, { data: ctx.state.announcements.map((a) => ctx.state.notificationRecord(a)) });
  });
  r.get('/api/v1/referral', (req, ctx) => {
    const user = currentUser(req, ctx);
    return json(200, { data: { referral_code: user.referral_code, url: `${ctx.urls.backend}/referral/${user.referral_code}` } });
  });
  r.post('/api/v1/referral/invite', (req, ctx) => {
    currentUser(req, ctx);
    const emails = requireObject(req.body).emails;
    if (!Array.isArray(emails) || emails.length === 0) throw new HttpError(422, '"emails" must be a non-empty list.');
    const bad = emails.filter((e) => typeof e !== 'string' || !EMAIL.test(e.trim()));
    if (bad.length) throw new HttpError(422, `Not an e-mail address: ${String(bad[0])}`);
    return json(200, { message: 'Invites sent.', data: { sent: emails.length } });
  });
  r.get('/referral/:code', (req, ctx) => {
    const owner = [...ctx.state.users.values()].find((u) => u.referral_code === req.params.code);
    if (!owner) return html(404, page('Invite not found', '<p>This invite link is not valid.</p>'));
    return html(200, page('You are invited', `<p>${escapeHtml(owner.name)} invites you to focus together on Tarnwell.</p>`));
  });
  r.get('/api/v1/support', (req, ctx) => {
    const user = currentUser(req, ctx);
    return json(200, { data: ctx.state.tickets.filter((t) => t.user_id === user.id).slice().reverse().map(ticketRecord) });
  });
  r.get('/api/v1/support/:reference_id', (req, ctx) => {
    const user = currentUser(req, ctx);
    const t = ctx.state.tickets.find((x) => x.reference_id === req.params.reference_id && x.user_id === user.id);
    if (!t) throw new HttpError(404, 'Ticket not found.');
    return json(200, { data: ticketRecord(t) });
  });
  r.post('/api/v1/support', (req, ctx) => {
    const user = currentUser(req, ctx);
    const fields = req.body || {};
    const type = fields.type || 'bug';
    if (!SUPPORT_TYPES.has(type)) throw new HttpError(422, 'The type must be bug, feature, help or feedback.');
    const subject = nonBlank(fields.subject, 'subject');
    const description = nonBlank(fields.description, 'description');
    const images = req.files.filter((f) => /^images\[\d+\]$/.test(f.field) && IMAGE_TYPES.has(f.mimeType)).map((f) => storeUpload(ctx, 'support', f));
    const t = ctx.state.newTicket(user.id, { type, subject, description }, images);
    return json(201, { message: 'Ticket submitted.', data: ticketRecord(t), meta: ticketRecord(t) });
  });
  r.post('/api/v1/support/:reference_id/reply', (req, ctx) => {
    const user = currentUser(req, ctx);
    const t = ctx.state.tickets.find((x) => x.reference_id === req.params.reference_id && x.user_id === user.id);
    if (!t) throw new HttpError(404, 'Ticket not found.');
    const message = nonBlank(requireObject(req.body).message, 'message');
    t.replies.push({ id: ctx.state.ids.reply++, message, created_at: new Date(ctx.state.now()).toISOString(), user: { name: user.name } });
    return json(201, { message: 'Reply sent.', data: ticketRecord(t) });
  });

  // ---- sessions ----------------------------------------------------------------------------------
  r.get('/api/v1/sessions', (req, ctx) => {
    const user = currentUser(req, ctx);
    if (req.query.org_id !== undefined && req.query.org_id !== '' && !user.organizations.includes(Number(req.query.org_id)))
      throw new HttpError(403, 'You are not a member of this organization.');
    return json(200, ctx.state.listSessions(user, req.query));
  });
  r.get('/api/v1/sessions/:id', (req, ctx) => {
    const user = currentUser(req, ctx);
    const s = sessionFor(req, ctx, user);
    const p = ctx.state.participationOf(s.id, user.id);
    const tasks = p ? p.task_ids.map((id) => ctx.state.tasks.get(id)).filter(Boolean).map((t) => ctx.state.taskRecord(t)) : [];
    return json(200, {
      data: ctx.state.sessionRecord(s, user),
      meta: { user_participation: p ? ctx.state.participationRecord(p) : null, tasks },
      server_time: new Date(ctx.state.now()).toISOString(),
    });
  });
  r.post('/api/v1/sessions', (req, ctx) => {
    const user = currentUser(req, ctx);
    const body = requireObject(req.body);
    const orgId = Number(body.org_id);
    if (!user.organizations.includes(orgId)) throw new HttpError(422, 'Choose one of your organizations (org_id).');
    const name = nonBlank(body.name, 'name');
    if (name.length > 120) throw new HttpError(422, 'The name may be at most 120 characters.');
    const type = body.type || 'drop-in';
    if (type !== 'drop-in' && type !== 'standard') throw new HttpError(422, 'The type must be drop-in or standard.');
    const duration = Number(body.duration);
    if (!Number.isInteger(duration) || duration < 5 || duration > 180) throw new HttpError(422, 'The duration must be a whole number of minutes from 5 to 180.');
    const now = ctx.state.now();
    const serverTime = new Date(now).toISOString();
    let start = parseSchedule(body.schedule, body.time, ctx.state.zoneOf(user));
    if (start === null) throw new HttpError(422, 'The schedule must be "YYYY-MM-DD +HH:MM" with a time such as "7:05 PM".', { server_time: serverTime });
    if (start < now - MINUTE) throw new HttpError(422, 'The session schedule must not be in the past.', { server_time: serverTime });
    const startNow = body.status === 'ongoing';
    // "Start Now" starts at once, whatever time of day the form still holds.
    if (startNow) start = Math.floor(now / 1000) * 1000;
    const id = ++ctx.state.ids.session;
    const collaborators = Array.isArray(body.collaborator) ? body.collaborator.filter((e) => typeof e === 'string' && e.trim()).map((e) => e.trim()) : [];
    const session = {
      id,
      org_id: orgId,
      name,
      type,
      start,
      duration,
      created_by: user.id,
      created_at: now,
      is_public: bool(body.is_public),
      booked: [user.id],
      collaborator: collaborators,
      is_recurring: bool(body.is_recurring),
      recurrence: bool(body.is_recurring) ? recurrenceOf(body) : null,
      series_id: null,
      external: false,
    };
    ctx.state.sessions.set(id, session);
    ctx.state.sessionStates.set(id, ctx.state.status(session));
    // A recurring session is the first of a series: every later occurrence is a session of its own.
    if (session.is_recurring) ctx.state.extendSeries(session, scheduleOffset(body.schedule, start, ctx.state.zoneOf(user)));
    if (startNow) ctx.state.join(session, user, body);
    for (const email of collaborators) {
      const invited = [...ctx.state.users.values()].find((u) => u.email.toLowerCase() === email.toLowerCase());
      if (invited && invited.id !== user.id) ctx.state.notify(invited.id, 'user_session_invite', `${user.name} invited you to "${name}".`, id);
    }
    ctx.emit('private-session', 'session.created', { session: { id, name, status: ctx.state.status(session) } });
    if (startNow) ctx.emit('private-session', 'session.started', { session: { id, name, status: 'ongoing' } });
    return json(201, { message: 'Session has been created', data: ctx.state.sessionRecord(session, user) });
  });
  // mode "one" (the default) changes this session; a new date or time, or switching its recurrence
  // off, takes it out of its series. Mode "series" changes it and the later sessions of its series
  // that have not started; a new rule replaces those later sessions by the new rule's.
  r.put('/api/v1/sessions/:id', (req, ctx) => {
    const user = currentUser(req, ctx);
    const s = sessionFor(req, ctx, user);
    if (s.created_by !== user.id) throw new HttpError(403, 'Only the creator can edit this session.');
    if (ctx.state.status(s) !== 'waiting') throw new HttpError(422, 'Only sessions that have not started can be edited.');
    const body = requireObject(req.body);
    if (body.mode !== undefined && body.mode !== 'one' && body.mode !== 'series') throw new HttpError(422, 'The mode must be one or series.');
    // Everything is checked before anything changes.
    const change = {};
    if (body.name !== undefined) change.name = nonBlank(body.name, 'name');
    if (body.type !== undefined) {
      if (body.type !== 'drop-in' && body.type !== 'standard') throw new HttpError(422, 'The type must be drop-in or standard.');
      change.type = body.type;
    }
    if (body.duration !== undefined) {
      const d = Number(body.duration);
      if (!Number.isInteger(d) || d < 5 || d > 180) throw new HttpError(422, 'The duration must be a whole number of minutes from 5 to 180.');
      change.duration = d;
    }
    if (body.is_public !== undefined) change.is_public = bool(body.is_public);
    let start = s.start;
    if (body.schedule !== undefined || body.time !== undefined) {
      start = parseSchedule(body.schedule, body.time, ctx.state.zoneOf(user));
      if (start === null) throw new HttpError(422, 'The schedule must be "YYYY-MM-DD +HH:MM" with a time such as "7:05 PM".');
      if (start !== s.start && start < ctx.state.now() - MINUTE)
        throw new HttpError(422, 'The session schedule must not be in the past.', { server_time: new Date(ctx.state.now()).toISOString() });
    }
    const recurring = body.is_recurring === undefined ? s.is_recurring : bool(body.is_recurring);
    const rule = recurring ? recurrenceOf(body, s.recurrence) : null;
    const series = body.mode === 'series' ? ctx.state.seriesFrom(s) : [s];
    const shift = start - s.start;

    for (const x of series) {
      Object.assign(x, change);
      x.start += shift;
    }
    const inSeries = s.series_id !== null && s.series_id !== undefined;
    const wasRecurring = s.is_recurring;
    const others = () => {
      for (const x of series) if (x !== s) ctx.state.sessions.delete(x.id);
    };
    if (!recurring) {
      if (body.mode === 'series') others();
      ctx.state.detach(s);
    } else if (body.mode !== 'series' && inSeries && shift !== 0) {
      ctx.state.detach(s);
    } else if (!wasRecurring || (body.mode === 'series' && !sameRule(s.recurrence, rule))) {
      others();
      s.recurrence = rule;
      ctx.state.extendSeries(s, scheduleOffset(body.schedule, s.start, ctx.state.zoneOf(user)));
    }
    for (const x of series) if (ctx.state.sessions.has(x.id)) ctx.state.sessionStates.set(x.id, ctx.state.status(x));
    return json(200, { message: 'Changes has been saved.', data: ctx.state.sessionRecord(s, user) });
  });
  // method "one" deletes this session; "series" it and the later sessions of its series that have
  // not started.
  r.delete('/api/v1/sessions/:id', (req, ctx) => {
    const user = currentUser(req, ctx);
    const s = sessionFor(req, ctx, user);
    if (s.created_by !== user.id) throw new HttpError(403, 'Only the creator can delete this session.');
    const method = (req.body && req.body.method) || req.query.method || 'one';
    if (method !== 'one' && method !== 'series') throw new HttpError(422, 'The method must be one or series.');
    if (ctx.state.status(s) === 'ongoing') throw new HttpError(422, 'A session that is running cannot be deleted.');
    const gone = method === 'series' ? ctx.state.seriesFrom(s) : [s];
    for (const x of gone) {
      ctx.state.sessions.delete(x.id);
      for (const uid of x.booked) {
        if (uid !== user.id) ctx.state.notify(uid, 'user_notification', `"${x.name}" was cancelled by ${user.name}.`, x.id, 'session.deleted');
      }
    }
    return json(200, { message: method === 'series' ? 'The session and its future recurrences have been deleted.' : 'Session has been deleted.' });
  });
  r.get('/api/v1/sessions/:id/participants', (req, ctx) => {
    const user = currentUser(req, ctx);
    const s = sessionFor(req, ctx, user);
    return json(200, { data: ctx.state.sessionParticipants(s.id).map((p) => ctx.state.participantRecord(p)) });
  });
  r.post('/api/v1/sessions/:id/participants', (req, ctx) => {
    const user = currentUser(req, ctx);
    const s = sessionFor(req, ctx, user);
    const body = requireObject(req.body);
    if (ctx.state.status(s) !== 'ongoing') throw new HttpError(422, 'This session is not running.');
    if (s.type !== 'standard' && body.duration !== undefined) {
      const d = Number(body.duration);
      if (!Number.isFinite(d) || d < 5 || d > 180) throw new HttpError(422, 'The duration must be from 5 to 180 minutes.');
    }
    const { participation, created } = ctx.state.join(s, user, { ...body, duration: clampDuration(body.duration ?? 30) });
    return json(created ? 201 : 200, { message: created ? 'Joined the session.' : 'Welcome back.', data: ctx.state.participationRecord(participation) });
  });
  r.put('/api/v1/sessions/:id/book', (req, ctx) => {
    const user = currentUser(req, ctx);
    const s = sessionFor(req, ctx, user);
    if (ctx.state.status(s) === 'ended') throw new HttpError(422, 'This session has ended.');
    if (!s.booked.includes(user.id)) s.booked.push(user.id);
    return json(200, { message: 'Booked Successful', data: ctx.state.sessionRecord(s, user) });
  });
  r.get('/api/v1/sessions/:id/tasks', (req, ctx) => {
    const user = currentUser(req, ctx);
    const s = sessionFor(req, ctx, user);
    const scope = req.query.scope || 'user';
    if (scope !== 'user' && scope !== 'session') throw new HttpError(422, 'The scope must be user or session.');
    const parts = scope === 'user' ? [ctx.state.participationOf(s.id, user.id)].filter(Boolean) : ctx.state.sessionParticipants(s.id);
    const data = [];
    for (const p of parts) {
      const owner = ctx.state.user(p.user_id);
      for (const id of p.task_ids) {
        const t = ctx.state.tasks.get(id);
        if (!t) continue;
        data.push({ ...ctx.state.taskRecord(t), user_id: p.user_id, owner: owner?.name || 'Unknown', avatar: owner?.avatar || '' });
      }
    }
    return json(200, { data });
  });
  r.post('/api/v1/sessions/:id/tasks', (req, ctx) => {
    const user = currentUser(req, ctx);
    const s = sessionFor(req, ctx, user);
    const p = ctx.state.participationOf(s.id, user.id);
    if (!p) throw new HttpError(422, 'Join the session before committing tasks.');
    const ids = requireObject(req.body).id;
    if (!Array.isArray(ids) || ids.some((x) => !Number.isInteger(Number(x)))) throw new HttpError(422, '"id" must be a list of task ids.');
    for (const raw of ids) {
      const t = ctx.state.tasks.get(Number(raw));
      if (!t || t.user_id !== user.id) throw new HttpError(422, `Unknown task ${raw}.`);
    }
    for (const raw of ids) if (!p.task_ids.includes(Number(raw))) p.task_ids.push(Number(raw));
    ctx.state.broadcastScores(s.id);
    return json(200, { message: 'Tasks committed.', data: p.task_ids.map((id) => ctx.state.taskRecord(ctx.state.tasks.get(id))) });
  });

  // ---- tasks -------------------------------------------------------------------------------------
  r.get('/api/v1/tasks', (req, ctx) => {
    const user = currentUser(req, ctx);
    const list = [...ctx.state.tasks.values()].filter((t) => t.user_id === user.id && !t.is_completed).sort((a, b) => b.created_at - a.created_at || b.id - a.id);
    return json(200, { data: list.map((t) => ctx.state.taskRecord(t)) });
  });
  r.post('/api/v1/tasks', (req, ctx) => {
    const user = currentUser(req, ctx);
    const body = requireObject(req.body);
    const context = nonBlank(body.context, 'context');
    if (context.length > 500) throw new HttpError(422, 'A task may be at most 500 characters.');
    let part = null;
    if (body.session_id !== undefined && body.session_id !== null) {
      const s = ctx.state.sessions.get(Number(body.session_id));
      if (!s || !ctx.state.canSee(s, user)) throw new HttpError(422, 'Unknown session.');
      part = ctx.state.participationOf(s.id, user.id);
      if (!part) throw new HttpError(422, 'Join the session before adding tasks to it.');
    }
    const t = ctx.state.newTask(user.id, context, { session_id: part ? part.session_id : null, source: typeof body.source === 'string' ? body.source : '', source_id: body.source_id ? String(body.source_id) : '' });
    if (part) {
      part.task_ids.push(t.id);
      ctx.emit(`private-session.${part.session_id}`, 'task.created', { data: { ...ctx.state.taskRecord(t), owner: user.name, avatar: user.avatar || '', user_id: user.id } });
      ctx.state.broadcastScores(part.session_id);
    }
    return json(201, { message: 'Task has been added.', data: ctx.state.taskRecord(t) });
  });
  r.post('/api/v1/tasks/bulk', (req, ctx) => {
    const user = currentUser(req, ctx);
    const body = requireObject(req.body);
    if (!Array.isArray(body.tasks) || body.tasks.length === 0) throw new HttpError(422, '"tasks" must be a non-empty list.');
    let part = null;
    if (body.session_id !== undefined && body.session_id !== null) {
      const s = ctx.state.sessions.get(Number(body.session_id));
      part = s ? ctx.state.participationOf(s.id, user.id) : null;
      if (!part) throw new HttpError(422, 'Join the session before adding tasks to it.');
    }
    const stored = [];
    for (const item of body.tasks) {
      if (!item || typeof item !== 'object') throw new HttpError(422, 'Each task is an object with context, source and source_id.');
      const context = nonBlank(item.context, 'context');
      const source = typeof item.source === 'string' ? item.source : '';
      const sourceId = item.source_id !== undefined && item.source_id !== null ? String(item.source_id) : '';
      let t = source && sourceId ? [...ctx.state.tasks.values()].find((x) => x.user_id === user.id && x.source === source && x.source_id === sourceId) : null;
      if (t) t.context = context;
      else t = ctx.state.newTask(user.id, context, { source, source_id: sourceId, session_id: part ? part.session_id : null });
      if (part && !part.task_ids.includes(t.id)) {
        part.task_ids.push(t.id);
        ctx.emit(`private-session.${part.session_id}`, 'task.created', { data: { ...ctx.state.taskRecord(t), owner: user.name, avatar: user.avatar || '', user_id: user.id } });
      }
      stored.push(ctx.state.taskRecord(t));
    }
    if (part) ctx.state.broadcastScores(part.session_id);
    return json(200, { message: 'Tasks imported.', data: stored });
  });
  r.put('/api/v1/tasks/:id', (req, ctx) => {
    const user = currentUser(req, ctx);
    const t = taskFor(req, ctx, user);
    const body = requireObject(req.body);
    if (body.context !== undefined && body.context !== null) {
      t.context = nonBlank(body.context, 'context');
    }
    if (body.is_completed !== undefined && body.is_completed !== null) {
      if (typeof body.is_completed !== 'boolean' && body.is_completed !== 0 && body.is_completed !== 1) throw new HttpError(422, '"is_completed" must be true or false.');
      ctx.state.setTaskCompleted(t, Boolean(body.is_completed));
    }
    return json(200, { message: 'Task has been updated.', data: ctx.state.taskRecord(t) });
  });
  r.delete('/api/v1/tasks/:id', (req, ctx) => {
    const user = currentUser(req, ctx);
    const t = taskFor(req, ctx, user);
    ctx.state.tasks.delete(t.id);
    for (const p of ctx.state.participations.values()) p.task_ids = p.task_ids.filter((id) => id !== t.id);
    return json(200, { message: 'Task has been deleted.' });
  });

  // ---- scores --------------------------------------------------------------------------------------
  r.put('/api/v1/scores/:participation/target', (req, ctx) => {
    const user = currentUser(req, ctx);
    const p = participationFor(req, ctx, user);
    p.target_score = scoreValue(req.body, { min: 1, max: 10 });
    return json(200, { message: 'Target saved.', data: ctx.state.participationRecord(p) });
  });
  r.put('/api/v1/scores/:participation/actual', (req, ctx) => {
    const user = currentUser(req, ctx);
    const p = participationFor(req, ctx, user);
    p.actual_score = scoreValue(req.body, { min: 1, max: 10 });
    return json(200, { message: 'Score saved.', data: ctx.state.participationRecord(p) });
  });
  r.put('/api/v1/scores/:participation/presence', (req, ctx) => {
    const user = currentUser(req, ctx);
    const p = participationFor(req, ctx, user);
    p.presence_score = round2(scoreValue(req.body, { min: 0, max: 100 }));
    ctx.state.broadcastScores(p.session_id);
    return json(200, { message: 'Presence saved.' });
  });
  r.put('/api/v1/scores/:participation/phase', (req, ctx) => {
    const user = currentUser(req, ctx);
    const p = participationFor(req, ctx, user);
    const phase = requireObject(req.body).phase;
    if (phase !== 'attack' && phase !== 'celebrate') throw new HttpError(422, 'The phase must be attack or celebrate.');
    p.phase = phase;
    ctx.emit(`private-session.${p.session_id}`, 'participant.phase.changed', { participant: { id: user.id, phase, name: user.name } });
    ctx.state.broadcastScores(p.session_id);
    return json(200, { message: 'Phase updated.', data: ctx.state.participationRecord(p) });
  });
  r.put('/api/v1/scores/:participation/complete', (req, ctx) => {
    const user = currentUser(req, ctx);
    const p = participationFor(req, ctx, user);
    ctx.state.complete(p);
    return json(200, { message: 'Session completed.', data: ctx.state.summary(p) });
  });
  r.get('/api/v1/scores/:participation/summary', (req, ctx) => {
    const user = currentUser(req, ctx);
    const p = participationFor(req, ctx, user);
    return json(200, { data: ctx.state.summary(p) });
  });
  r.put('/api/v1/scores/:participation/data', (req, ctx) => {
    const user = currentUser(req, ctx);
    const p = participationFor(req, ctx, user);
    const record = requireObject(req.body).data;
    if (!record || typeof record !== 'object' || !Array.isArray(record.presence)) throw new HttpError(422, '"data" must be a presence record with a "presence" list.');
    if (record.presence.length > 100000 || record.presence.some((v) => v !== null && !(typeof v === 'number' && v >= 0 && v <= 100)))
      throw new HttpError(422, 'Presence values are numbers from 0 to 100 or null.');
    p.presence_record = record;
    return json(200, { message: 'Presence data saved.' });
  });
  r.get('/api/v1/scores/:participation/data', (req, ctx) => {
    const user = currentUser(req, ctx);
    const p = participationFor(req, ctx, user);
    const s = ctx.state.sessions.get(p.session_id);
    return json(200, {
      data: {
        session: s ? ctx.state.sessionRecord(s, user) : null,
        tasks: p.task_ids.map((id) => ctx.state.tasks.get(id)).filter(Boolean).map((t) => ctx.state.taskRecord(t)),
        presence_score: round2(p.presence_score),
        presence_data: p.presence_record?.presence || (p.is_finished ? syntheticPresence(p) : []),
        record: p.presence_record,
        joined_at: ctx.state.participationRecord(p).joined_at,
      },
    });
  });

  // ---- ranking, history, reactions ------------------------------------------------------------------
  r.get('/api/v1/ranking', (req, ctx) => {
    const user = currentUser(req, ctx);
    const type = req.query.type || 'sessions';
    const period = req.query.period || 'all_time';
    if (type !== 'sessions' && type !== 'tasks') throw new HttpError(422, 'The type must be sessions or tasks.');
    if (!['week', 'month', 'all_time'].includes(period)) throw new HttpError(422, 'The period must be week, month or all_time.');
    if (req.query.date !== undefined && !/^\d{4}-\d{2}$/.test(req.query.date)) throw new HttpError(422, 'The date must be written YYYY-MM.');
    const orgId = req.query.org_id !== undefined && req.query.org_id !== '' ? Number(req.query.org_id) : user.organizations[0];
    if (!user.organizations.includes(orgId)) throw new HttpError(403, 'You are not a member of this organization.');
    const rows = ctx.state.rankingRows(orgId, type, period, req.query.date);
    const perPage = Math.min(50, Math.max(4, Number(req.query.per_page) || 8));
    const lastPage = Math.max(1, Math.ceil(rows.length / perPage));
    const page = Math.max(1, Math.floor(Number(req.query.page) || 1));
    const mine = rows.find((x) => x.user_id === user.id) || null;
    return json(200, {
      data: rows.slice((page - 1) * perPage, page * perPage),
      meta: { pagination: { current_page: page, last_page: lastPage, per_page: perPage, total: rows.length }, ranking: mine },
    });
  });
  r.get('/api/v1/ranking/achievement_earned', (req, ctx) => {
    const user = currentUser(req, ctx);
    return json(200, { data: { achievement_earned: ctx.state.achievementsOf(user).filter((a) => a.is_unlocked).length } });
  });
  r.get('/api/v1/history', (req, ctx) => {
    const user = currentUser(req, ctx);
    const rows = ctx.state.history(user);
    const perPage = Math.min(100, Math.max(1, Math.floor(Number(req.query.per_page) || 5)));
    const page = Math.max(1, Math.floor(Number(req.query.page) || 1));
    return json(200, {
      data: rows.slice((page - 1) * perPage, page * perPage),
      meta: { pagination: { current_page: page, per_page: perPage, total: rows.length, last_page: Math.max(1, Math.ceil(rows.length / perPage)) } },
    });
  });
  r.post('/api/v1/reaction/:userId', (req, ctx) => {
    const user = currentUser(req, ctx);
    const target = ctx.state.user(intParam(req.params.userId, 'user'));
    if (!target) throw new HttpError(404, 'User not found.');
    const reaction = requireObject(req.body).reaction;
    if (typeof reaction !== 'string' || !reaction || reaction.length > 32) throw new HttpError(422, '"reaction" must be a short text.');
    const delivered = ctx.emit(`private-celebrate.user.${target.id}`, 'reaction.received', {
      reaction,
      avatar: user.avatar || '',
      initial: initials(user.name),
      from: { id: user.id, name: user.name },
    });
    return json(200, { message: 'Reaction sent.', data: { delivered } });
  });

  // ---- realtime authorisation ------------------------------------------------------------------------
  r.post('/broadcasting/auth', (req, ctx) => {
    const user = currentUser(req, ctx);
    const body = req.body || {};
    const socketId = String(body.socket_id || '');
    const channel = String(body.channel_name || '');
    if (!SOCKET_ID.test(socketId)) throw new HttpError(422, 'socket_id is missing or malformed.');
    if (!channel.startsWith('private-')) throw new HttpError(403, 'Only private channels are authorised here.');
    if (!mayJoin(ctx, user, channel.slice('private-'.length))) throw new HttpError(403, `You may not listen on ${channel}.`);
    return json(200, { auth: ctx.realtime.authFor(socketId, channel) });
  });

  // ---- Slack ---------------------------------------------------------------------------------------------
  r.get('/api/v1/callback/slack', (req, ctx) => {
    if (req.query.error) return html(200, page('Slack was not connected', `<p>Slack said: ${escapeHtml(req.query.error)}. You can close this tab and try again from Tarnwell.</p>`));
    const grant = ctx.slack.redeemCode(req.query.code, `${ctx.urls.backend}/api/v1/callback/slack`);
    if (!grant) return html(400, page('Slack was not connected', '<p>The Slack authorisation code is invalid or has expired. Please connect Slack again from Tarnwell.</p>'));
    const key = ctx.slack.issueKey(grant);
    const link = `tarnwellhq://slack?key=${encodeURIComponent(key)}`;
    return html(
      200,
      page(
        'Slack connected',
        `<p>Slack is connected. Tarnwell will open to finish.</p><p><a id="open" href="${escapeHtml(link)}">Open Tarnwell</a></p>`,
        `<meta http-equiv="refresh" content="0;url=${escapeHtml(link)}">`,
      ),
    );
  });
  r.get('/api/v1/token/slack', (req, ctx) => {
    currentUser(req, ctx);
    const token = ctx.slack.redeemKey(req.query.token);
    if (!token) throw new HttpError(404, 'This Slack key is unknown, used or expired.');
    return json(200, { slack_token: token });
  });

  // ---- certificates ------------------------------------------------------------------------------------------
  r.post('/api/v1/sign-csr', async (req, ctx) => {
    currentUser(req, ctx);
    const body = requireObject(req.body);
    if (body.domains !== undefined && (!Array.isArray(body.domains) || body.domains.some((d) => typeof d !== 'string'))) throw new HttpError(422, '"domains" must be a list of texts.');
    const { certificate, skipped } = await ctx.ca.sign(body.csr_pem);
    return json(200, { status: 'success', certificate, ca_certificate: ctx.ca.certPem, skipped_names: skipped });
  });

  // ---- tracks, files, releases ----------------------------------------------------------------------------------
  r.get('/api/v1/tracks', (req, ctx) => {
    currentUser(req, ctx);
    return json(200, { data: ctx.state.tracks.map(({ id, title, author, filename, seconds }) => ({ id, title, author, duration: `0:${String(seconds).padStart(2, '0')}`, filename })) });
  });
  r.post('/api/v1/track/:id', (req, ctx) => {
    currentUser(req, ctx);
    const track = ctx.state.tracks.find((t) => t.id === intParam(req.params.id, 'track'));
    if (!track) throw new HttpError(404, 'Track not found.');
    const url = fileUrl(ctx, 'tracks', track.filename);
    return json(200, { data: { id: track.id, filename: track.filename, url } });
  });
  r.get('/files/tracks/:name', (req, ctx) => {
    const track = ctx.state.tracks.find((t) => t.filename === req.params.name);
    if (!track) return text(404, 'Not Found');
    const data = wavFor(track);
    return { status: 200, headers: { 'Content-Type': 'audio/wav' }, body: data };
  });
  r.get('/files/models/*', async (req, ctx) => {
    const full = safeJoin(ctx.config.modelsDir, req.params.rest);
    const model = ctx.state.models.find((m) => m.filename === req.params.rest || `${m.filename.split('/')[0]}/tokenizer.json` === req.params.rest);
    if (!full || !model) return text(404, 'Not Found');
    try {
      await ctx.models.ensure(model);
    } catch (e) {
      ctx.logger.error(`models: could not make ${model.filename}: ${e.message}`);
      return text(500, 'The model could not be made.');
    }
    return sendFile(full, req.params.rest.endsWith('.json') ? 'application/json' : 'application/octet-stream') || text(404, 'Not Found');
  });
  r.get('/files/:kind/:name', (req, ctx) => {
    const item = ctx.state.uploads.get(`${req.params.kind}/${req.params.name}`);
    if (!item) return text(404, 'Not Found');
    return { status: 200, headers: { 'Content-Type': item.type }, body: item.data };
  });
  r.get('/releases/:platform/latest.json', (req, ctx) => {
    const release = ctx.state.release;
    const entry = release && (release[req.params.platform] || (release.version ? release : null));
    return entry ? json(200, entry) : empty(204);
  });
  r.get('/releases/files/*', (req, ctx) => {
    const full = safeJoin(ctx.config.releasesDir, req.params.rest);
    return (full && sendFile(full, 'application/octet-stream')) || text(404, 'Not Found');
  });

  return r;
}

// The recurrence rule of a session form (its field names), over `base` for what it leaves out.
function recurrenceOf(body, base = null) {
  const pick = (field, baseField, fallback) => body[field] ?? base?.[baseField] ?? fallback;
  return {
    frequently: pick('occurrence', 'frequently', 'daily'),
    start: pick('recurring_start', 'start', null),
    end: pick('recurring_ends', 'end', null),
    recurring_days: Array.isArray(body.recurring_days) ? body.recurring_days : base?.recurring_days ?? [],
    recurring_month_week_pos: pick('recurring_month_week_pos', 'recurring_month_week_pos', 1),
    recurring_month_week_day: pick('recurring_month_week_day', 'recurring_month_week_day', 1),
    recurring_month_option: pick('recurring_month_option', 'recurring_month_option', 'exact'),
    fallback_option: pick('fallback_option', 'fallback_option', 0),
  };
}

function sameRule(a, b) {
  return JSON.stringify(a) === JSON.stringify(b);
}

function mayJoin(ctx, user, name) {
  let m;
  if ((m = /^user\.(\d+)(\.achievements)?$/.exec(name))) return Number(m[1]) === user.id;
  if ((m = /^celebrate\.user\.(\d+)$/.exec(name))) return Number(m[1]) === user.id;
  if (name === 'session') return true;
  if ((m = /^session\.(\d+)$/.exec(name))) {
    const s = ctx.state.sessions.get(Number(m[1]));
    return Boolean(s && ctx.state.canSee(s, user));
  }
  return false;
}

function ticketRecord(t) {
  const { user_id, ...rest } = t;
  return rest;
}

export function page(title, body, head = '') {
  return `<!doctype html><html lang="en"><head><meta charset="utf-8"><title>${escapeHtml(title)}</title>${head}
<meta name="viewport" content="width=device-width, initial-scale=1">
<style>body{font-family:system-ui,sans-serif;background:#f5f7fa;color:#1f2937;margin:0;display:flex;min-height:100vh;align-items:center;justify-content:center}
main{background:#fff;border-radius:12px;box-shadow:0 4px 24px rgba(0,0,0,.08);padding:32px 40px;max-width:440px;width:100%}
h1{font-size:22px;margin:0 0 16px}button,.button{display:block;width:100%;box-sizing:border-box;margin:8px 0;padding:12px 16px;border:1px solid #d1d5db;border-radius:8px;background:#fff;font-size:15px;text-align:left;cursor:pointer;color:inherit;text-decoration:none}
button.primary{background:#4d11f6;color:#fff;border-color:#4d11f6;text-align:center}small{color:#6b7280}</style></head>
<body><main><h1>${escapeHtml(title)}</h1>${body}</main></body></html>`;
}

