// In-memory state of the demo cloud, seeded from the fixture, and the records the services
// answer with. Everything the REST handlers change goes through here; realtime events are
// handed to `emit(channel, event, data)`.
import {
  MINUTE,
  DAY_MS,
  time12,
  ymd,
  localIso,
  wallDateTime,
  utcIso,
  displayDate,
  displayDateTime,
  dayOfWeek,
  startOfDay,
  startOfWeek,
  startOfMonth,
  parseYmd,
} from './time.mjs';
import { laterOccurrences } from './recurrence.mjs';

const clone = (v) => (v === undefined ? v : JSON.parse(JSON.stringify(v)));

export function initials(name) {
  const words = String(name || '').trim().split(/\s+/).filter(Boolean);
  if (!words.length) return '';
  if (words.length === 1) return words[0][0].toUpperCase();
  return (words[0][0] + words[words.length - 1][0]).toUpperCase();
}

export class DemoState {
  constructor(fixture, clock, emit = () => {}) {
    this.fixture = fixture;
    this.clock = clock;
    this.emit = emit;
    this.reset();
  }

  now() {
    return this.clock.nowMs();
  }

  // ---- seeding --------------------------------------------------------------------------------

  reset() {
    const f = clone(this.fixture);
    const now = this.now();
    this.ids = { session: 1000, participation: 5000, task: 9000, notification: 100, ticket: 200, reply: 1, file: 1 };
    this.orgs = f.organizations;
    this.users = new Map(f.users.map((u) => [u.id, { ...u, extra: { ffs: 0 }, completions: [] }]));
    this.levels = f.levels || [];
    this.websites = f.web_blocker || [];
    this.achievementCatalogue = f.achievements || [];
    this.titleCatalogue = f.titles || [];
    this.tracks = f.tracks || [];
    this.models = f.models || [];
    this.release = f.release ?? null;
    this.huddles = f.huddles || [];
    this.priorities = (f.priorities || []).map((p) => ({ ...p, date: ymd(startOfDay(now, p.day || 0)) }));
    this.uploads = new Map(); // name -> {type, data}
    this.achievementState = new Map(); // `${user}:${id}` -> unlocked_at ms
    this.titlesUnlockedAt = new Map();
    this.sessions = new Map();
    this.participations = new Map();
    this.tasks = new Map();
    this.notifications = [];
    this.tickets = [];

    for (const s of f.sessions || []) this.seedSession(s, now);
    for (const h of f.history || []) this.seedHistory(h, now);
    for (const t of f.tasks || []) {
      const task = this.newTask(t.user_id, t.context, { source: t.source || '', source_id: t.source_id || '', at: now - (t.created_minutes_ago || 0) * MINUTE });
      task.is_completed = Boolean(t.is_completed);
      task.carried_over = Boolean(t.carried_over);
    }
    for (const n of f.notifications || []) {
      this.notifications.push({ id: ++this.ids.notification, user_id: n.user_id, category: n.category, context: n.context, created_at: now - (n.minutes_ago || 0) * MINUTE, session_id: n.session_id ?? null });
    }
    this.announcements = (f.announcements || []).map((a, i) => ({ id: i + 1, category: a.category, context: a.context, created_at: now - (a.minutes_ago || 0) * MINUTE }));
    for (const t of f.support_tickets || []) {
      const ticket = this.newTicket(t.user_id, { type: t.type, subject: t.subject, description: t.description }, [], now - (t.minutes_ago || 0) * MINUTE);
      ticket.reference_id = t.reference_id || ticket.reference_id;
      ticket.status = t.status || 'open';
      for (const r of t.replies || []) {
        const author = r.from === 'support' ? { name: 'Support Team' } : { name: this.users.get(t.user_id)?.name };
        ticket.replies.push({ id: this.ids.reply++, message: r.message, created_at: displayDateTime(now - (r.minutes_ago || 0) * MINUTE), user: author });
      }
    }
    // Achievements and titles already earned by the fixture's figures count as earned a week ago.
    for (const user of this.users.values()) this.refreshUnlocks(user, { announce: false, at: now - 7 * DAY_MS });
    this.sessionStates = new Map([...this.sessions.values()].map((s) => [s.id, this.status(s)]));
  }

  seedSession(s, now) {
    let start;
    if (s.start && s.start.minutes_from_now !== undefined) start = now + s.start.minutes_from_now * MINUTE;
    else {
      const [hh, mm] = String(s.start?.time || '09:00').split(':').map(Number);
      start = startOfDay(now, s.start?.day || 0) + (hh * 60 + mm) * MINUTE;
    }
    start = Math.floor(start / MINUTE) * MINUTE;
    let recurrence = null;
    if (s.recurrence) {
      recurrence = { ...s.recurrence };
      if (recurrence.start && typeof recurrence.start === 'object') recurrence.start = ymd(startOfDay(now, recurrence.start.day || 0));
      if (recurrence.end && typeof recurrence.end === 'object') recurrence.end = ymd(startOfDay(now, recurrence.end.day || 0));
    }
    const session = {
      id: s.id,
      org_id: s.org_id,
      name: s.name,
      type: s.type,
      start,
      duration: s.duration,
      created_by: s.created_by,
      created_at: start - 2 * DAY_MS,
      is_public: s.is_public !== false,
      booked: [...(s.booked || [])],
      collaborator: [],
      is_recurring: Boolean(s.is_recurring),
      recurrence,
      series_id: null,
      external: Boolean(s.external),
    };
    this.sessions.set(session.id, session);
    this.ids.session = Math.max(this.ids.session, session.id);
    for (const p of s.participants || []) {
      const joined = now - (p.joined_minutes_ago || 0) * MINUTE;
      const part = this.newParticipation(session, p.user_id, { duration: p.duration, joined });
      part.phase = p.phase || 'plan';
      part.presence_score = p.presence_score ?? 100;
      part.target_score = p.target_score ?? null;
      (p.tasks || []).forEach((context, i) => {
        const task = this.newTask(p.user_id, context, { session_id: session.id, at: joined });
        task.is_completed = i < (p.completed_tasks || 0);
        part.task_ids.push(task.id);
      });
      if (p.finished) {
        part.is_finished = true;
        part.finished_at = Math.min(part.ends_at, now);
        part.points = this.pointsFor(part);
      }
    }
  }

  seedHistory(h, now) {
    const [hh, mm] = String(h.time || '09:00').split(':').map(Number);
    const start = startOfDay(now, -(h.days_ago || 1)) + (hh * 60 + mm) * MINUTE;
    const session = {
      id: ++this.ids.session,
      org_id: this.users.get(h.user_id)?.organizations?.[0],
      name: h.name,
      type: h.type || 'standard',
      start,
      duration: h.duration,
      created_by: h.user_id,
      created_at: start - DAY_MS,
      is_public: true,
      booked: [h.user_id],
      collaborator: [],
      is_recurring: false,
      recurrence: null,
      series_id: null,
      external: false,
    };
    this.sessions.set(session.id, session);
    const part = this.newParticipation(session, h.user_id, { duration: h.duration, joined: start });
    part.phase = 'celebrate';
    part.presence_score = h.presence;
    part.target_score = h.target_score ?? 8;
    part.actual_score = h.actual_score ?? null;
    (h.tasks || []).forEach((context, i) => {
      const task = this.newTask(h.user_id, context, { session_id: session.id, at: start });
      task.is_completed = i < (h.completed_tasks || 0);
      part.task_ids.push(task.id);
    });
    part.is_finished = true;
    part.finished_at = part.ends_at;
    part.points = this.pointsFor(part);
    part.presence_record = { pSessionId: part.id, presence: syntheticPresence(part), attackIndex: 0, celebrateIndex: null };
  }

  // ---- lookups --------------------------------------------------------------------------------

  user(id) {
    return this.users.get(Number(id)) || null;
  }

  userOrgIds(user) {
    return user.organizations || [];
  }

  avatarEntry(user) {
    return { user_id: user.id, name: user.name, avatar: user.avatar || '', initial: initials(user.name) };
  }

  // ---- sessions -------------------------------------------------------------------------------

  sessionEnd(s) {
    return s.start + s.duration * MINUTE;
  }

  status(s, now = this.now()) {
    if (now >= this.sessionEnd(s)) return 'ended';
    if (now >= s.start) return 'ongoing';
    return 'waiting';
  }

  participationOf(sessionId, userId) {
    let found = null;
    for (const p of this.participations.values()) if (p.session_id === sessionId && p.user_id === userId) found = p;
    return found;
  }

  participationsOfSession(sessionId) {
    return [...this.participations.values()].filter((p) => p.session_id === sessionId);
  }

  canSee(session, user) {
    if (!this.userOrgIds(user).includes(session.org_id)) return false;
    if (session.is_public) return true;
    return (
      session.created_by === user.id ||
      session.booked.includes(user.id) ||
      session.collaborator.some((e) => String(e).toLowerCase() === String(user.email).toLowerCase()) ||
      Boolean(this.participationOf(session.id, user.id))
    );
  }

  /** The zone a user's wall-clock times are written in: the profile's, else none (this process's). */
  zoneOf(user) {
    return user?.timezone || undefined;
  }

  sessionRecord(s, viewer) {
    const now = this.now();
    const zone = this.zoneOf(viewer);
    const status = this.status(s, now);
    const end = this.sessionEnd(s);
    const creator = this.user(s.created_by);
    const mine = viewer ? this.participationOf(s.id, viewer.id) : null;
    let timeLeft = Math.max(0, Math.floor((end - now) / 1000));
    if (s.type !== 'standard' && mine && !mine.is_finished) timeLeft = Math.max(0, Math.floor((mine.ends_at - now) / 1000));
    if (status === 'waiting') timeLeft = s.duration * 60;
    return {
      id: s.id,
      org_id: s.org_id,
      name: s.name,
      type: s.type,
      status,
      schedule: wallDateTime(s.start, zone),
      time_start: time12(s.start, zone),
      time_end: time12(end, zone),
      duration: s.duration,
      time_left: status === 'ended' ? 0 : timeLeft,
      time_lapsed: status === 'ongoing' ? Math.floor((now - s.start) / 1000) : status === 'ended' ? s.duration * 60 : 0,
      is_public: s.is_public,
      created_by: creator ? creator.name : 'Unknown',
      creator_avatar: creator?.avatar || '',
      created_at: wallDateTime(s.created_at, zone),
      booked: s.booked.map((id) => this.user(id)).filter(Boolean).map((u) => this.avatarEntry(u)),
      participants: uniqueBy(this.participationsOfSession(s.id).map((p) => this.user(p.user_id)).filter(Boolean), (u) => u.id).map((u) => this.avatarEntry(u)),
      registered: viewer ? s.booked.includes(viewer.id) : false,
      is_owner: viewer ? s.created_by === viewer.id : false,
      is_recurring: s.is_recurring,
      recurrence: s.recurrence,
      series_id: s.series_id,
      is_user_completed: Boolean(mine && mine.is_finished),
      user_participant_id: mine ? mine.id : null,
      external: s.external,
      collaborator: s.collaborator,
      utc: { start_date: utcIso(s.start), end_date: utcIso(end) },
    };
  }

  // ---- recurring series ----------------------------------------------------------------------

  /**
   * Makes `first` the head of a series under its `recurrence` and adds the later occurrences its
   * rule gives (counted at the UTC offset `offsetMinutes`), each a session of its own sharing the
   * series id. Answers the added sessions.
   */
  extendSeries(first, offsetMinutes) {
    first.series_id ??= first.id;
    first.is_recurring = true;
    const added = [];
    for (const start of laterOccurrences(first.start, offsetMinutes, first.recurrence)) {
      const id = ++this.ids.session;
      const occurrence = { ...clone(first), id, start, booked: [first.created_by] };
      this.sessions.set(id, occurrence);
      this.sessionStates.set(id, this.status(occurrence));
      added.push(occurrence);
    }
    return added;
  }

  /** `s` and the later sessions of its series that have not started, by start. */
  seriesFrom(s) {
    if (s.series_id === null || s.series_id === undefined) return [s];
    return [...this.sessions.values()]
      .filter((x) => x.series_id === s.series_id && (x === s || (x.start > s.start && this.status(x) === 'waiting')))
      .sort((a, b) => a.start - b.start || a.id - b.id);
  }

  /** Takes `s` out of its series: a single session from now on. */
  detach(s) {
    s.series_id = null;
    s.is_recurring = false;
    s.recurrence = null;
  }

  activeParticipation(user) {
    const now = this.now();
    let best = null;
    for (const p of this.participations.values()) {
      if (p.user_id !== user.id) continue;
      const s = this.sessions.get(p.session_id);
      if (!s || this.status(s, now) !== 'ongoing') continue;
      if (p.is_finished || p.ends_at <= now) continue;
      if (!best || p.joined_at > best.joined_at) best = p;
    }
    return best;
  }

  listSessions(user, q) {
    const orgIds = q.org_id !== undefined && q.org_id !== '' ? [Number(q.org_id)] : this.userOrgIds(user);
    const now = this.now();
    let list = [...this.sessions.values()].filter((s) => orgIds.includes(s.org_id) && this.canSee(s, user));
    const source = q.source || '';
    if (source === 'user') list = list.filter((s) => s.created_by === user.id || s.booked.includes(user.id) || this.participationOf(s.id, user.id));
    else if (source === 'organization') list = list.filter((s) => s.created_by !== user.id);
    if (q.channel === 'public') list = list.filter((s) => s.is_public);
    else if (q.channel === 'private') list = list.filter((s) => !s.is_public);
    if (q.type === 'drop-in' || q.type === 'standard') list = list.filter((s) => s.type === q.type);
    const completedFilter = q.completed === '1' || q.completed === 'true' ? true : q.completed === '0' || q.completed === 'false' ? false : null;
    if (completedFilter !== null) list = list.filter((s) => Boolean(this.participationOf(s.id, user.id)?.is_finished) === completedFilter);
    const keyword = String(q.keyword || '').trim().toLowerCase();
    if (keyword) list = list.filter((s) => s.name.toLowerCase().includes(keyword) || (this.user(s.created_by)?.name || '').toLowerCase().includes(keyword));
    // Days are the user's, as the session times are answered.
    const zone = this.zoneOf(user);
    const dayStart = parseYmd(q.day_start, zone) ?? NaN;
    const dayEnds = parseYmd(q.day_ends, zone) ?? NaN;
    if (Number.isFinite(dayStart) || Number.isFinite(dayEnds)) {
      list = list.filter((s) => (!Number.isFinite(dayStart) || s.start >= dayStart) && (!Number.isFinite(dayEnds) || s.start < dayEnds));
    } else if (q.date && completedFilter !== true) {
      const from = parseYmd(q.date, zone) ?? NaN;
      if (Number.isFinite(from)) list = list.filter((s) => s.start >= from || this.status(s, now) === 'ongoing');
    }
    list.sort((a, b) => a.start - b.start || a.id - b.id);
    const active = this.activeParticipation(user);
    return {
      data: list.map((s) => this.sessionRecord(s, user)),
      meta: {
        active_session_id: active ? active.session_id : null,
        is_finished: active ? active.is_finished : false,
        duration: active ? active.duration : null,
        total: list.length,
      },
    };
  }

  // ---- participations -------------------------------------------------------------------------

  newParticipation(session, userId, { duration, joined, form = {} }) {
    const standard = session.type === 'standard';
    const endsAt = standard ? this.sessionEnd(session) : joined + (duration || 30) * MINUTE;
    const blocker = form.website_blocker && typeof form.website_blocker === 'object' ? form.website_blocker : { mode: 'preset', category: [], urls: [] };
    const p = {
      id: ++this.ids.participation,
      session_id: session.id,
      user_id: userId,
      joined_at: joined,
      duration: standard ? Math.max(0, Math.round((endsAt - joined) / MINUTE)) : duration || 30,
      ends_at: endsAt,
      website_blocker_enabled: Boolean(form.website_blocker_enabled),
      website_blocker: blocker,
      website_blocked: Array.isArray(blocker.urls) ? blocker.urls.filter((u) => typeof u === 'string') : [],
      snooze_enabled: Boolean(form.snooze_enabled),
      snooze_slack: Boolean(form.snooze_enabled && (!form.snooze_apps || form.snooze_apps.slack !== false)),
      snooze_teams: Boolean(form.snooze_enabled && form.snooze_apps && form.snooze_apps.teams),
      phase: 'plan',
      target_score: null,
      actual_score: null,
      presence_score: 0,
      presence_record: null,
      task_ids: [],
      is_finished: false,
      finished_at: null,
      points: 0,
      counted: false,
    };
    this.participations.set(p.id, p);
    return p;
  }

  participationRecord(p) {
    const now = this.now();
    const zone = this.zoneOf(this.user(p.user_id));
    return {
      id: p.id,
      session_id: p.session_id,
      user_id: p.user_id,
      duration: p.duration,
      joined_at: time12(p.joined_at, zone),
      time_end: time12(p.ends_at, zone),
      time_left: p.is_finished ? 0 : Math.max(0, Math.floor((p.ends_at - now) / 1000)),
      session_ends: localIso(p.ends_at, zone),
      website_blocker_enabled: p.website_blocker_enabled,
      website_blocker: p.website_blocker,
      website_blocked: p.website_blocked,
      snooze_enabled: p.snooze_enabled,
      snooze_slack: p.snooze_slack,
      snooze_teams: p.snooze_teams,
      phase: p.phase,
      target_score: p.target_score,
      actual_score: p.actual_score,
      presence_score: p.presence_score,
      is_finished: p.is_finished,
    };
  }

  participantRecord(p) {
    const u = this.user(p.user_id);
    const tasks = p.task_ids.map((id) => this.tasks.get(id)).filter(Boolean);
    return {
      id: p.user_id,
      user_id: p.user_id,
      participant_id: p.id,
      name: u?.name || 'Unknown',
      avatar: u?.avatar || '',
      initial: initials(u?.name),
      position: u?.position || null,
      phase: p.phase,
      presence_score: p.presence_score,
      is_finished: p.is_finished,
      joined_at: time12(p.joined_at),
      tasks_committed: tasks.length,
      tasks_completed: tasks.filter((t) => t.is_completed).length,
    };
  }

  sessionParticipants(sessionId) {
    // the latest participation of each user, newest first
    const byUser = new Map();
    for (const p of this.participationsOfSession(sessionId)) byUser.set(p.user_id, p);
    return [...byUser.values()].sort((a, b) => b.joined_at - a.joined_at);
  }

  broadcastScores(sessionId) {
    this.emit(`private-session.${sessionId}`, 'session.scores.updated', {
      scores: this.sessionParticipants(sessionId).map((p) => {
        const r = this.participantRecord(p);
        return { id: r.id, phase: r.phase, presence_score: r.presence_score, is_finished: r.is_finished, joined_at: r.joined_at, tasks_committed: r.tasks_committed, tasks_completed: r.tasks_completed };
      }),
    });
  }

  join(session, user, form) {
    const existing = this.participationOf(session.id, user.id);
    if (existing && !existing.is_finished && existing.ends_at > this.now()) return { participation: existing, created: false };
    const duration = session.type === 'standard' ? session.duration : clampDuration(form.duration);
    const p = this.newParticipation(session, user.id, { duration, joined: this.now(), form });
    if (!session.booked.includes(user.id)) session.booked.push(user.id);
    this.emit(`private-session.${session.id}`, 'participant.joined', { participant: this.participantRecord(p) });
    this.broadcastScores(session.id);
    return { participation: p, created: true };
  }

  pointsFor(p) {
    const tasks = p.task_ids.map((id) => this.tasks.get(id)).filter(Boolean);
    const done = tasks.filter((t) => t.is_completed).length;
    return 500 + 250 * done + Math.round((Number(p.presence_score) || 0) * 5);
  }

  summary(p) {
    const tasks = p.task_ids.map((id) => this.tasks.get(id)).filter(Boolean);
    return {
      task_completed: tasks.filter((t) => t.is_completed).length,
      task_committed: tasks.length,
      presence_score: round2(p.presence_score),
      target_score: p.target_score ?? 0,
      points: p.is_finished ? p.points : this.pointsFor(p),
      tasks: tasks.map((t) => this.taskRecord(t)),
    };
  }

  complete(p) {
    if (p.is_finished) return false;
    const user = this.user(p.user_id);
    p.is_finished = true;
    p.finished_at = this.now();
    p.phase = 'celebrate';
    p.points = this.pointsFor(p);
    p.counted = true;
    user.completions.push({ at: p.finished_at, minutes: Math.max(1, Math.round((Math.min(p.finished_at, p.ends_at) - p.joined_at) / MINUTE)), points: p.points });
    this.broadcastScores(p.session_id);
    this.refreshUnlocks(user, { announce: true });
    return true;
  }

  // ---- tasks ----------------------------------------------------------------------------------

  newTask(userId, context, { session_id = null, source = '', source_id = '', at = this.now() } = {}) {
    const task = { id: ++this.ids.task, user_id: userId, context, is_completed: false, source, source_id, session_id, created_at: at, completed_in_run: false, carried_over: false };
    this.tasks.set(task.id, task);
    return task;
  }

  taskRecord(t) {
    return {
      id: t.id,
      context: t.context,
      is_completed: t.is_completed,
      source: t.source || '',
      source_id: t.source_id || '',
      session_id: t.session_id,
      is_old_task: t.carried_over || this.isOldTask(t),
      created_at: localIso(t.created_at),
    };
  }

  isOldTask(t) {
    if (t.is_completed) return false;
    for (const p of this.participations.values()) if (p.user_id === t.user_id && p.is_finished && p.task_ids.includes(t.id)) return true;
    return false;
  }

  sessionOfTask(t) {
    for (const p of this.participations.values()) if (p.task_ids.includes(t.id)) return p;
    return null;
  }

  setTaskCompleted(t, value) {
    const before = t.is_completed;
    t.is_completed = value;
    if (value && !before) t.completed_in_run = true;
    if (!value && before) t.completed_in_run = false;
    const p = this.sessionOfTask(t);
    if (p) {
      this.emit(`private-session.${p.session_id}`, 'task.completed', { data: { id: t.id, is_completed: t.is_completed } });
      this.broadcastScores(p.session_id);
    }
    if (value && !before) this.refreshUnlocks(this.user(t.user_id), { announce: true });
  }

  // ---- users, stats, achievements --------------------------------------------------------------

  metrics(user) {
    const now = this.now();
    const b = user.base || {};
    const today = startOfDay(now);
    const week = startOfWeek(now);
    const month = startOfMonth(now);
    const runTasks = [...this.tasks.values()].filter((t) => t.user_id === user.id && t.completed_in_run).length;
    const c = user.completions;
    const todayRun = c.filter((x) => x.at >= today).length;
    const allTasks = [...this.tasks.values()].filter((t) => t.user_id === user.id);
    const completionRate = allTasks.length ? Math.round((allTasks.filter((t) => t.is_completed).length / allTasks.length) * 100) : 0;
    return {
      sessions_completed: (b.sessions_completed || 0) + c.length,
      tasks_completed: (b.tasks_completed || 0) + runTasks,
      focus_minutes: (b.focus_minutes || 0) + c.reduce((a, x) => a + x.minutes, 0),
      streak_days: (b.streak_days || 0) + (todayRun > 0 && !b.today_completed ? 1 : 0),
      ffs: (b.ffs || 0) + c.reduce((a, x) => a + x.points, 0),
      today_completed: (b.today_completed || 0) + todayRun,
      week_sessions: (b.week_sessions || 0) + c.filter((x) => x.at >= week).length,
      month_sessions: (b.month_sessions || 0) + c.filter((x) => x.at >= month).length,
      week_tasks: (b.week_tasks || 0) + runTasks,
      month_tasks: (b.month_tasks || 0) + runTasks,
      week_minutes: Math.round(((b.week_sessions || 0) * (b.focus_minutes || 0)) / Math.max(1, b.sessions_completed || 1)) + c.filter((x) => x.at >= week).reduce((a, x) => a + x.minutes, 0),
      completion_rate: completionRate,
      missing_yesterday: Boolean(b.missing_yesterday),
    };
  }

  level(ffs) {
    let current = this.levels[0] || { title: 'Greenie', rank: 1, min_ffs: 0 };
    let next = null;
    for (const l of this.levels) {
      if (ffs >= l.min_ffs) current = l;
      else if (!next) next = l;
    }
    const progress = next ? Math.floor(((ffs - current.min_ffs) / (next.min_ffs - current.min_ffs)) * 100) : 100;
    return { title: current.title, rank: current.rank, progress };
  }

  stats(user) {
    const m = this.metrics(user);
    const now = this.now();
    const target = 4;
    const ai = user.ai_context || {};
    const pending = [...this.tasks.values()].filter((t) => t.user_id === user.id && !t.is_completed).length;
    const d = new Date(now);
    return {
      session_completed: m.week_sessions,
      total_session_duration: m.week_minutes,
      ave_session_duration: m.week_sessions ? Math.round(m.week_minutes / m.week_sessions) : 0,
      daily_target: target,
      goal: {
        daily_target: target,
        today_completed: m.today_completed,
        progress_percentage: Math.min(100, Math.round((m.today_completed / target) * 100)),
        remaining_sessions: Math.max(0, target - m.today_completed),
        goal_met: m.today_completed >= target,
      },
      indicators: { has_today_record: m.today_completed > 0, missing_today: m.today_completed === 0, missing_yesterday: m.missing_yesterday },
      ai_context: {
        user_profile: { name: user.name },
        time_context: {
          current_time: `${ymd(now)} ${String(d.getHours()).padStart(2, '0')}:${String(d.getMinutes()).padStart(2, '0')}:${String(d.getSeconds()).padStart(2, '0')}`,
          day_of_week: dayOfWeek(now),
          hour_of_day: d.getHours(),
          is_working_hours: d.getDay() >= 1 && d.getDay() <= 5 && d.getHours() >= 9 && d.getHours() < 18,
        },
        historical_performance: { ...(ai.historical_performance || {}), best_streak_days: Math.max(ai.historical_performance?.best_streak_days || 0, m.streak_days) },
        behavioral_patterns: ai.behavioral_patterns || {},
        task_context: { pending_tasks: pending, completion_rate: m.completion_rate },
      },
    };
  }

  rankingRows(orgId, type, period, monthText) {
    const now = this.now();
    const thisMonth = ymd(now).slice(0, 7);
    if (period === 'month' && monthText && monthText !== thisMonth) return [];
    const members = [...this.users.values()].filter((u) => (u.organizations || []).includes(orgId));
    const rows = members.map((u) => {
      const m = this.metrics(u);
      const key = `${period === 'week' ? 'week' : period === 'month' ? 'month' : 'all'}_${type === 'tasks' ? 'tasks' : 'sessions'}`;
      const count = {
        week_sessions: m.week_sessions,
        month_sessions: m.month_sessions,
        all_sessions: m.sessions_completed,
        week_tasks: m.week_tasks,
        month_tasks: m.month_tasks,
        all_tasks: m.tasks_completed,
      }[key];
      const equipped = this.titleCatalogue.find((t) => t.id === u.equipped_title_id);
      return {
        user_id: u.id,
        name: u.name,
        email: u.email,
        avatar: u.avatar || '',
        count,
        position: u.position || 'Team Member',
        equipped_title: equipped ? equipped.title : null,
        equipped_title_id: equipped ? equipped.id : null,
        rank_direction: u.rank_direction || 'same',
        rank_change: u.rank_change || 0,
        badges: this.achievementsOf(u)
          .filter((a) => a.has_badge && a.is_unlocked)
          .slice(0, 6)
          .map((a) => ({ icon: a.icon || null, name: a.badge_name })),
      };
    });
    rows.sort((a, b) => b.count - a.count || a.name.localeCompare(b.name));
    return rows.filter((r) => r.count > 0).map((r, i) => ({ ...r, rank: i + 1 }));
  }

  achievementsOf(user) {
    const m = this.metrics(user);
    return this.achievementCatalogue.map((a) => {
      const unlockedAt = this.achievementState.get(`${user.id}:${a.id}`) ?? null;
      return {
        id: a.id,
        title: a.title,
        description: a.description,
        icon: a.icon || null,
        category: a.category,
        is_unlocked: unlockedAt !== null,
        has_badge: Boolean(a.tier),
        badge_name: a.badge_name || a.title,
        badge_tier: a.tier || 0,
        progress: Math.min(m[a.metric] ?? 0, a.target),
        target: a.target,
        unlocked_at: unlockedAt !== null ? displayDateTime(unlockedAt) : null,
      };
    });
  }

  titlesOf(user) {
    const m = this.metrics(user);
    return this.titleCatalogue.map((t) => {
      const at = this.titlesUnlockedAt.get(`${user.id}:${t.id}`) ?? null;
      return {
        id: t.id,
        title: t.title,
        description: t.description || '',
        unlocked: at !== null,
        unlocked_at: at !== null ? displayDateTime(at) : null,
        target: t.target,
        progress: Math.min(m[t.metric] ?? 0, t.target),
      };
    });
  }

  refreshUnlocks(user, { announce, at = this.now() }) {
    if (!user) return;
    const m = this.metrics(user);
    for (const a of this.achievementCatalogue) {
      const key = `${user.id}:${a.id}`;
      if (this.achievementState.has(key) || (m[a.metric] ?? 0) < a.target) continue;
      this.achievementState.set(key, at);
      if (announce) {
        const record = this.achievementsOf(user).find((x) => x.id === a.id);
        this.emit(`private-user.${user.id}.achievements`, 'achievement.unlocked', {
          id: record.id,
          title: record.title,
          description: record.description,
          category: record.category,
          has_badge: record.has_badge,
          badge_tier: record.badge_tier,
          badge_name: record.badge_name,
          unlocked_at: record.unlocked_at,
        });
      }
    }
    for (const t of this.titleCatalogue) {
      const key = `${user.id}:${t.id}`;
      if (!this.titlesUnlockedAt.has(key) && (m[t.metric] ?? 0) >= t.target) this.titlesUnlockedAt.set(key, at);
    }
  }

  backendUser(user, orgId) {
    const m = this.metrics(user);
    const rows = this.rankingRows(orgId ?? user.organizations?.[0], 'sessions', 'all_time');
    const mine = rows.find((r) => r.user_id === user.id);
    return {
      user_id: user.id,
      name: user.name,
      email: user.email,
      avatar: user.avatar || null,
      timezone: user.timezone || null,
      position: user.position || null,
      ffs: m.ffs,
      rank: mine ? mine.rank : null,
      achievement_earned: this.achievementsOf(user).filter((a) => a.is_unlocked).length,
      level: this.level(m.ffs),
    };
  }

  accountUser(user) {
    return {
      id: user.id,
      name: user.name,
      given_name: user.given_name,
      family_name: user.family_name,
      email: user.email,
      position: user.position || null,
      avatar: user.avatar || null,
      organizations: (user.organizations || []).map((id) => this.orgs.find((o) => o.id === id)).filter(Boolean).map((o) => ({ id: o.id, name: o.name })),
    };
  }

  // ---- history --------------------------------------------------------------------------------

  history(user) {
    const zone = this.zoneOf(user);
    const rows = [];
    for (const p of this.participations.values()) {
      if (p.user_id !== user.id || !p.is_finished) continue;
      const s = this.sessions.get(p.session_id);
      rows.push({
        participant_id: p.id,
        session_id: p.session_id,
        name: s?.name,
        date: displayDate(p.joined_at, zone),
        type: s?.type,
        duration: `${p.duration} mins`,
        ffs: p.points,
        presence: round2(p.presence_score),
        presence_data: p.presence_record?.presence || syntheticPresence(p),
        joined_at: time12(p.joined_at, zone),
        time_end: time12(p.ends_at, zone),
        finished_at: p.finished_at,
      });
    }
    rows.sort((a, b) => b.finished_at - a.finished_at);
    return rows.map(({ finished_at, ...r }) => r);
  }

  // ---- notifications ----------------------------------------------------------------------------

  notificationRecord(n) {
    return { id: n.id, category: n.category, context: n.context, created_at: displayDateTime(n.created_at), session_id: n.session_id };
  }

  notify(userId, category, context, sessionId = null, event = 'notification') {
    const n = { id: ++this.ids.notification, user_id: userId, category, context, created_at: this.now(), session_id: sessionId };
    this.notifications.push(n);
    this.emit(`private-user.${userId}`, event, { notification: this.notificationRecord(n) });
    return n;
  }

  // ---- support --------------------------------------------------------------------------------

  newTicket(userId, fields, images, at = this.now()) {
    const id = ++this.ids.ticket;
    const ticket = {
      id,
      user_id: userId,
      reference_id: `TNW-${String(id).padStart(6, '0')}`,
      type: fields.type,
      subject: fields.subject,
      description: fields.description,
      status: 'open',
      created_at: displayDateTime(at),
      images: images.map((p) => ({ image_path: p })),
      replies: [],
    };
    this.tickets.push(ticket);
    return ticket;
  }

  // ---- time passing -----------------------------------------------------------------------------

  // Announces sessions that started since the last look (the lobby's session.started).
  tick() {
    for (const s of this.sessions.values()) {
      const now = this.status(s);
      const before = this.sessionStates.get(s.id);
      this.sessionStates.set(s.id, now);
      if (before === 'waiting' && now === 'ongoing') {
        this.emit('private-session', 'session.started', { session: { id: s.id, name: s.name, status: 'ongoing' } });
        for (const uid of s.booked) this.notify(uid, 'user_session_start', `"${s.name}" has started.`, s.id);
      }
    }
  }
}

export function clampDuration(value) {
  const n = Number(value);
  if (!Number.isFinite(n)) return 30;
  return Math.min(180, Math.max(5, Math.round(n)));
}

export function round2(n) {
  return Math.round((Number(n) || 0) * 100) / 100;
}

function uniqueBy(list, key) {
  const seen = new Set();
  return list.filter((x) => (seen.has(key(x)) ? false : (seen.add(key(x)), true)));
}

// A plausible, deterministic presence timeline for a finished participation.
export function syntheticPresence(p) {
  const slots = Math.max(0, Math.floor((p.ends_at - p.joined_at) / 5000));
  const mean = Number(p.presence_score) || 0;
  const out = new Array(slots);
  let seed = p.id * 9301 + 49297;
  for (let i = 0; i < slots; i++) {
    seed = (seed * 9301 + 49297) % 233280;
    const wobble = (seed / 233280 - 0.5) * 30;
    out[i] = Math.max(0, Math.min(100, Math.round(mean + wobble)));
  }
  return out;
}
