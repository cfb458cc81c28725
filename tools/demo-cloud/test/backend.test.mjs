// The backend's main road: lobby, joining, the session page's calls, completion with its
// realtime events; session creation; the clock; OKR listings; tracks, models and releases.
import { test, before, after, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { startCloud, call, privateDir, realtimeClient } from '../test-support/helpers.mjs';

let cloud;
let ava;
let ben;
let modelsDir;
before(async () => {
  modelsDir = path.join(privateDir(), 'models');
  fs.mkdirSync(path.join(modelsDir, 'tarnwell-tiny'), { recursive: true });
  fs.writeFileSync(path.join(modelsDir, 'tarnwell-tiny', 'tarnwell-tiny.gguf'), Buffer.concat([Buffer.from('GGUF'), Buffer.alloc(1020)]));
  fs.writeFileSync(path.join(modelsDir, 'tarnwell-tiny', 'tokenizer.json'), '{"model":{}}');
  fs.writeFileSync(path.join(modelsDir, 'secret.txt'), 'not a model');
  cloud = await startCloud(['--models-dir', modelsDir]);
  ava = await cloud.tokenFor(101);
  ben = await cloud.tokenFor(102);
});
after(async () => {
  await cloud.close();
});

// The profile zones of the fixture's users.
const AVA_ZONE = 'Asia/Manila';
const BEN_ZONE = 'Europe/London';

// "YYYY-MM-DD HH:mm:ss", "YYYY-MM-DD" and "h:mm AM" of an instant as a clock in `zone` reads it.
const wallIn = (zone, ms) => new Intl.DateTimeFormat('sv-SE', { timeZone: zone, dateStyle: 'short', timeStyle: 'medium' }).format(ms);
const dayIn = (zone, ms) => wallIn(zone, ms).slice(0, 10);
const timeIn = (zone, ms) => new Intl.DateTimeFormat('en-US', { timeZone: zone, hour: 'numeric', minute: '2-digit', hour12: true }).format(ms).replace(/\s/g, ' ');

// Each test runs on the server's clock standing still at 1 PM of today in Ava's zone, with the
// fixture laid out around it, and reckons its days and times from `now`: however long a test takes
// and whenever the suite runs, no minute, day or session start is passed on the way.
let now;
beforeEach(async () => {
  now = Date.parse(`${dayIn(AVA_ZONE, Date.now())}T13:00:00+08:00`);
  await cloud.control('PUT', '/control/clock', { now });
  await cloud.control('POST', '/control/reset');
});

function listen(token, channels) {
  const pusher = realtimeClient(cloud, token);
  const events = [];
  const waiters = [];
  const subs = channels.map((name) => {
    const ch = pusher.subscribe(name);
    ch.bind_global((event, data) => {
      if (event.startsWith('pusher')) return;
      const e = { channel: name, event, data };
      const i = waiters.findIndex((w) => w.channel === name && w.event === event);
      if (i >= 0) waiters.splice(i, 1)[0].resolve(e);
      else events.push(e);
    });
    return new Promise((resolve, reject) => {
      ch.bind('pusher:subscription_succeeded', resolve);
      ch.bind('pusher:subscription_error', reject);
    });
  });
  return {
    ready: Promise.all(subs),
    next(channel, event) {
      const i = events.findIndex((e) => e.channel === channel && e.event === event);
      if (i >= 0) return Promise.resolve(events.splice(i, 1)[0]);
      return new Promise((resolve) => waiters.push({ channel, event, resolve }));
    },
    close: () => pusher.disconnect(),
  };
}

test('join, plan, attack and complete a drop-in session with the realtime events the pages listen to', { timeout: 30000 }, async () => {
  const benSide = listen(ben, ['private-session.2']);
  const avaSide = listen(ava, ['private-user.101.achievements']);
  try {
    await Promise.all([benSide.ready, avaSide.ready]);

    const lobby = await cloud.call('backend', 'GET', '/api/v1/sessions?org_id=12&source=organization&completed=0&channel&type&keyword=&date=', { token: ava });
    assert.equal(lobby.status, 200);
    const live = lobby.json.data.find((s) => s.id === 2);
    assert.equal(live.status, 'ongoing');
    assert.equal(live.type, 'drop-in');
    assert.equal(lobby.json.meta.active_session_id, null);

    const form = { duration: 45, website_blocker_enabled: true, website_blocker: { mode: 'preset', category: ['social-media'], urls: ['https://www.facebook.com'] }, snooze_enabled: true, snooze_apps: { slack: true, teams: false } };
    const joined = await cloud.call('backend', 'POST', '/api/v1/sessions/2/participants', { token: ava, body: form });
    assert.equal(joined.status, 201);
    const joinedEvent = await benSide.next('private-session.2', 'participant.joined');
    assert.equal(joinedEvent.data.participant.id, 101);
    assert.equal(joinedEvent.data.participant.name, 'Ava Reyes');

    const page = await cloud.call('backend', 'GET', '/api/v1/sessions/2', { token: ava });
    const p = page.json.meta.user_participation;
    assert.ok(!Number.isNaN(Date.parse(page.json.server_time)));
    assert.equal(p.website_blocker_enabled, true);
    assert.deepEqual(p.website_blocked, ['https://www.facebook.com']);
    assert.equal(p.snooze_slack, true);
    assert.equal(p.duration, 45);
    assert.equal(Date.parse(p.session_ends) - Date.parse(page.json.server_time) <= 45 * 60000, true);
    assert.match(p.joined_at, /^\d{1,2}:\d{2} (AM|PM)$/);
    assert.deepEqual(page.json.meta.tasks, []);
    const again = await cloud.call('backend', 'POST', '/api/v1/sessions/2/participants', { token: ava, body: form });
    assert.equal(again.json.data.id, p.id, 'joining again continues the same participation');

    // Plan: pick tasks, commit them with a target.
    const tasks = await cloud.call('backend', 'GET', '/api/v1/tasks', { token: ava });
    const ids = tasks.json.data.slice(0, 2).map((t) => t.id);
    assert.equal((await cloud.call('backend', 'POST', '/api/v1/sessions/2/tasks', { token: ava, body: { id: ids } })).status, 200);
    assert.equal((await cloud.call('backend', 'PUT', `/api/v1/scores/${p.id}/target`, { token: ava, body: { score: 8.5 } })).status, 200);
    assert.equal((await cloud.call('backend', 'PUT', `/api/v1/scores/${p.id}/phase`, { token: ava, body: { phase: 'attack' } })).status, 200);
    const phaseEvent = await benSide.next('private-session.2', 'participant.phase.changed');
    assert.deepEqual({ id: phaseEvent.data.participant.id, phase: phaseEvent.data.participant.phase }, { id: 101, phase: 'attack' });
    const reread = await cloud.call('backend', 'GET', '/api/v1/sessions/2', { token: ava });
    assert.deepEqual(reread.json.meta.tasks.map((t) => t.id), ids, 'committed tasks make the page open in the attack phase');

    // Attack: add a session task, tick one, report presence.
    const added = await cloud.call('backend', 'POST', '/api/v1/tasks', { token: ava, body: { context: 'Fix the export bug', session_id: 2 } });
    assert.equal(added.status, 201);
    assert.equal((await benSide.next('private-session.2', 'task.created')).data.data.id, added.json.data.id);
    await cloud.call('backend', 'PUT', `/api/v1/tasks/${ids[0]}`, { token: ava, body: { is_completed: true } });
    assert.deepEqual((await benSide.next('private-session.2', 'task.completed')).data, { data: { id: ids[0], is_completed: true } });
    await cloud.call('backend', 'PUT', `/api/v1/scores/${p.id}/presence`, { token: ava, body: { score: 87.456 } });
    const team = await cloud.call('backend', 'GET', '/api/v1/sessions/2/tasks?scope=session', { token: ben });
    assert.ok(team.json.data.some((t) => t.owner === 'Ava Reyes' && t.context === 'Fix the export bug'));
    const mine = await cloud.call('backend', 'GET', '/api/v1/sessions/2/tasks?scope=user', { token: ava });
    assert.equal(mine.json.data.length, 3);

    // Celebrate and complete.
    await cloud.call('backend', 'PUT', `/api/v1/scores/${p.id}/phase`, { token: ava, body: { phase: 'celebrate' } });
    const summary = await cloud.call('backend', 'GET', `/api/v1/scores/${p.id}/summary`, { token: ava });
    assert.deepEqual({ ...summary.json.data, tasks: summary.json.data.tasks.length }, { task_completed: 1, task_committed: 3, presence_score: 87.46, target_score: 8.5, points: 500 + 250 + Math.round(87.46 * 5), tasks: 3 });
    const record = { pSessionId: p.id, presence: [100, 90, null, 80], attackIndex: 0, celebrateIndex: 3 };
    assert.equal((await cloud.call('backend', 'PUT', `/api/v1/scores/${p.id}/data`, { token: ava, body: { data: record } })).status, 200);
    assert.equal((await cloud.call('backend', 'PUT', `/api/v1/scores/${p.id}/complete`, { token: ava })).status, 200);
    assert.equal((await cloud.call('backend', 'PUT', `/api/v1/scores/${p.id}/actual`, { token: ava, body: { score: 9 } })).status, 200);

    const unlocked = await avaSide.next('private-user.101.achievements', 'achievement.unlocked');
    assert.equal(unlocked.data.id, 'att-10', 'the tenth session unlocks the first attendance badge');
    assert.equal(unlocked.data.has_badge, true);
    const scores = await benSide.next('private-session.2', 'session.scores.updated');
    assert.ok(Array.isArray(scores.data.scores));

    const me = await cloud.call('backend', 'GET', '/api/v1/user', { token: ava });
    assert.equal(me.json.meta.stats.goal.today_completed, 1);
    const history = await cloud.call('backend', 'GET', '/api/v1/history?page=1&per_page=3', { token: ava });
    assert.equal(history.json.data[0].participant_id, p.id);
    assert.equal(history.json.meta.pagination.total, 5);
    const data = await cloud.call('backend', 'GET', `/api/v1/scores/${p.id}/data`, { token: ava });
    assert.deepEqual(data.json.data.presence_data, [100, 90, null, 80]);
    const foreign = await cloud.call('backend', 'GET', `/api/v1/scores/${p.id}/summary`, { token: ben });
    assert.equal(foreign.status, 403);
  } finally {
    benSide.close();
    avaSide.close();
  }
});

test('creating sessions: start now, save for later, refusals with the server time', { timeout: 30000 }, async () => {
  const lobby = listen(ben, ['private-session']);
  try {
    await lobby.ready;
    // A minute from now (the server's clock stands still, so "Later" has not started when it is deleted).
    const soon = new Date(now + 60000);
    const pad = (n) => String(n).padStart(2, '0');
    const off = -soon.getTimezoneOffset();
    const schedule = `${soon.getFullYear()}-${pad(soon.getMonth() + 1)}-${pad(soon.getDate())} ${off >= 0 ? '+' : '-'}${pad(Math.floor(Math.abs(off) / 60))}:${pad(Math.abs(off) % 60)}`;
    const time = `${soon.getHours() % 12 || 12}:${pad(soon.getMinutes())} ${soon.getHours() < 12 ? 'AM' : 'PM'}`;
    const base = { org_id: 12, name: 'Quick Start Session', type: 'drop-in', duration: 60, schedule, time, is_public: 1, collaborator: ['ben.okafor@northwind.example'], website_blocker_enabled: false, snooze_enabled: false };

    const started = await cloud.call('backend', 'POST', '/api/v1/sessions', { token: ava, body: { ...base, status: 'ongoing' } });
    assert.equal(started.status, 201);
    const id = started.json.data.id;
    assert.equal((await lobby.next('private-session', 'session.created')).data.session.id, id);
    assert.equal((await lobby.next('private-session', 'session.started')).data.session.id, id);
    const page = await cloud.call('backend', 'GET', `/api/v1/sessions/${id}`, { token: ava });
    assert.equal(page.json.data.status, 'ongoing');
    assert.equal(page.json.meta.user_participation.duration, 60, 'starting now joins the creator');
    const invites = await cloud.call('backend', 'GET', '/api/v1/notifications', { token: ben });
    assert.equal(invites.json.data[0].category, 'user_session_invite');
    assert.equal(invites.json.data[0].session_id, id);

    const later = await cloud.call('backend', 'POST', '/api/v1/sessions', { token: ava, body: { ...base, status: 'waiting', name: 'Later' } });
    assert.equal(later.status, 201);

    const cases = [
      { name: 'in the past', body: { ...base, time: '12:00 AM', schedule: '2020-01-01 +00:00' }, status: 422, serverTime: true },
      { name: 'no name', body: { ...base, name: '  ' }, status: 422 },
      { name: 'foreign org', body: { ...base, org_id: 27000 }, status: 422 },
      { name: 'bad time', body: { ...base, time: '25:00 PM' }, status: 422 },
    ];
    for (const c of cases) {
      const r = await cloud.call('backend', 'POST', '/api/v1/sessions', { token: ava, body: c.body });
      assert.equal(r.status, c.status, c.name);
      assert.equal(typeof r.json.message, 'string', c.name);
      if (c.serverTime) assert.ok(!Number.isNaN(Date.parse(r.json.server_time)), c.name);
    }

    const deleted = await cloud.call('backend', 'DELETE', `/api/v1/sessions/${later.json.data.id}`, { token: ava, body: { method: 'one' } });
    assert.equal(deleted.status, 200);
    assert.equal(typeof deleted.json.message, 'string');
    const notMine = await cloud.call('backend', 'DELETE', '/api/v1/sessions/6', { token: ava, body: { method: 'one' } });
    assert.equal(notMine.status, 403);
  } finally {
    lobby.close();
  }
});

test('recurring sessions: one session per occurrence; edit or delete one of them or the rest of the series', { timeout: 30000 }, async () => {
  // The series is written and read in Ava's zone (Asia/Manila), whatever the machine's.
  const day = (k) => dayIn(AVA_ZONE, now + k * 86400000);
  const zone = '+08:00';
  const form = {
    org_id: 12, name: 'Daily Standup Focus', type: 'standard', duration: 30, schedule: `${day(1)} ${zone}`, time: '9:00 AM', status: 'waiting', is_public: 1,
    is_recurring: 1, occurrence: 'daily', recurring_start: day(1), recurring_ends: day(4), recurring_days: [], collaborator: [],
  };
  const created = await cloud.call('backend', 'POST', '/api/v1/sessions', { token: ava, body: form });
  assert.equal(created.status, 201);
  const series = async () =>
    (await cloud.call('backend', 'GET', '/api/v1/sessions?source=user', { token: ava })).json.data
      .filter((x) => x.series_id === created.json.data.id)
      .map((x) => [x.schedule.slice(0, 16), x.name]);
  assert.deepEqual(await series(), [1, 2, 3, 4].map((k) => [`${day(k)} 09:00`, 'Daily Standup Focus']));
  const ids = (await cloud.call('backend', 'GET', '/api/v1/sessions?source=user', { token: ava })).json.data.filter((x) => x.series_id === created.json.data.id).map((x) => x.id);

  // A new name for one occurrence leaves the others and keeps it in the series.
  const renamed = await cloud.call('backend', 'PUT', `/api/v1/sessions/${ids[1]}`, { token: ava, body: { ...form, schedule: `${day(2)} ${zone}`, name: 'Planning Focus', mode: 'one' } });
  assert.equal(renamed.status, 200);
  assert.deepEqual((await series()).map(([, name]) => name), ['Daily Standup Focus', 'Planning Focus', 'Daily Standup Focus', 'Daily Standup Focus']);

  // A new time for the series from the third occurrence on moves those two only.
  const moved = await cloud.call('backend', 'PUT', `/api/v1/sessions/${ids[2]}`, { token: ava, body: { ...form, schedule: `${day(3)} ${zone}`, time: '10:30 AM', mode: 'series' } });
  assert.equal(moved.status, 200);
  assert.deepEqual((await series()).map(([at]) => at.slice(11)), ['09:00', '09:00', '10:30', '10:30']);

  // A new date for one occurrence detaches it from the series.
  const detached = await cloud.call('backend', 'PUT', `/api/v1/sessions/${ids[0]}`, { token: ava, body: { ...form, schedule: `${day(5)} ${zone}`, mode: 'one' } });
  assert.equal(detached.json.data.series_id, null);
  assert.equal(detached.json.data.is_recurring, false);
  assert.equal((await series()).length, 3);

  // Deleting the series from its second remaining session keeps the one before it.
  const gone = await cloud.call('backend', 'DELETE', `/api/v1/sessions/${ids[2]}`, { token: ava, body: { method: 'series' } });
  assert.equal(gone.status, 200);
  assert.deepEqual((await series()).map(([, name]) => name), ['Planning Focus']);
  const one = await cloud.call('backend', 'DELETE', `/api/v1/sessions/${ids[1]}`, { token: ava, body: { method: 'one' } });
  assert.equal(one.status, 200);
  assert.deepEqual(await series(), []);
  assert.equal((await cloud.call('backend', 'GET', `/api/v1/sessions/${ids[0]}`, { token: ava })).status, 200, 'the detached session stays');
});

test('moving the clock starts a waiting session and tells the lobby', { timeout: 30000 }, async () => {
  const lobby = listen(ava, ['private-session']);
  try {
    await lobby.ready;
    const before = await cloud.call('backend', 'GET', '/api/v1/sessions/4', { token: ava });
    assert.equal(before.json.data.status, 'waiting');
    const start = Date.parse(before.json.data.utc.start_date);
    await cloud.control('PUT', '/control/clock', { now: start + 1000 });
    // A session that starts on the way (the daily one at 08:00, at some times of day) is
    // announced first; the lobby hears of this one too.
    let started;
    do started = await lobby.next('private-session', 'session.started');
    while (started.data.session.id !== 4);
    assert.deepEqual(started.data.session, { id: 4, name: 'Afternoon Writing Block', status: 'ongoing' });
    const after = await cloud.call('backend', 'GET', '/api/v1/sessions/4', { token: ava });
    assert.equal(after.json.data.status, 'ongoing');
    assert.equal(after.json.server_time, new Date(start + 1000).toISOString());
  } finally {
    lobby.close();
  }
});

test("a session's times are answered in the reader's profile zone; the day and time read back name the same instant", async () => {
  // A month ahead at 12:10 AM in Manila, which is the afternoon before in London.
  const day = dayIn(AVA_ZONE, now + 30 * 86400000);
  const instant = Date.parse(`${day}T00:10:00+08:00`);
  const form = { org_id: 12, name: 'Zone Check', type: 'standard', duration: 30, schedule: `${day} +08:00`, time: '12:10 AM', status: 'waiting', is_public: 1, collaborator: [] };
  const created = await cloud.call('backend', 'POST', '/api/v1/sessions', { token: ava, body: form });
  assert.equal(created.status, 201);
  const id = created.json.data.id;
  const read = async (token) => (await cloud.call('backend', 'GET', `/api/v1/sessions/${id}`, { token })).json.data;

  for (const [who, token, zone] of [['Ava', ava, AVA_ZONE], ['Ben', ben, BEN_ZONE]]) {
    const s = await read(token);
    assert.deepEqual(
      { schedule: s.schedule, time_start: s.time_start, time_end: s.time_end, start: s.utc.start_date },
      { schedule: wallIn(zone, instant), time_start: timeIn(zone, instant), time_end: timeIn(zone, instant + 30 * 60000), start: new Date(instant).toISOString().replace('.000Z', 'Z') },
      who,
    );
  }

  // The day and time as answered, with the zone's offset or without one, save the same start.
  const s = await read(ava);
  for (const schedule of [`${s.schedule.slice(0, 10)} +08:00`, s.schedule.slice(0, 10)]) {
    const saved = await cloud.call('backend', 'PUT', `/api/v1/sessions/${id}`, { token: ava, body: { ...form, schedule, time: s.time_start, mode: 'one' } });
    assert.equal(saved.status, 200, schedule);
    assert.equal(Date.parse(saved.json.data.utc.start_date), instant, schedule);
  }

  // The list's days are the reader's days.
  const listed = async (token, from, to) =>
    (await cloud.call('backend', 'GET', `/api/v1/sessions?source=organization&day_start=${from}&day_ends=${to}`, { token })).json.data.some((x) => x.id === id);
  const next = (ymd) => new Date(Date.parse(`${ymd}T00:00:00Z`) + 86400000).toISOString().slice(0, 10);
  const benDay = dayIn(BEN_ZONE, instant);
  assert.equal(benDay === day, false, 'the two readers see different days');
  assert.equal(await listed(ben, benDay, next(benDay)), true, "Ben's day");
  assert.equal(await listed(ben, day, next(day)), false, "Ava's day, read as Ben's");
});

test('OKR service: user, huddles and task priorities with the organisation header', async () => {
  const uuid = '9a7c1e2b-3d4f-4a5b-8c6d-7e8f9a0b1c2d';
  const headers = { Organizationuuid: uuid };
  const user = await cloud.call('okr', 'GET', '/api/user', { token: ava });
  assert.deepEqual(user.json.data.organizations, [{ id: 301, name: 'Northwind Studio', vantrel_id: '12', uuid }]);
  const huddles = await cloud.call('okr', 'GET', `/api/huddles?user_id=${user.json.data.user_id}`, { token: ava, headers });
  assert.deepEqual(huddles.json.data.map((h) => [h.huddle_id, h.task_frequency]), [[701, 'daily'], [702, 'weekly']]);
  const today = new Date(now);
  const ymd = `${today.getFullYear()}-${String(today.getMonth() + 1).padStart(2, '0')}-${String(today.getDate()).padStart(2, '0')}`;
  const daily = await cloud.call('okr', 'GET', `/api/task_priorities?huddle_id=701&user_id=5101&eager_loads=task.assignee&priority_date=${ymd}`, { token: ava, headers });
  assert.deepEqual(daily.json.data.map((p) => p.task.title), ['Plan Thursday\'s usability session', 'Review the colour tokens', 'Reply to the accessibility audit']);
  assert.equal(daily.json.data[0].task.assignee.name, 'Ava Reyes');
  const weekly = await cloud.call('okr', 'GET', `/api/task_priorities?huddle_id=702&user_id=5101&eager_loads=task.assignee&or_earlier_priority_date=${ymd}&by_week=true`, { token: ava, headers });
  assert.ok(weekly.json.data.some((p) => p.task.task_id === 'T-9001'));
  const native = await cloud.call('okr', 'GET', '/api/huddles/701/tasks', { token: ava, headers });
  assert.equal(native.json.data.length, 4);

  const refusals = [
    { name: 'no header', token: ava, headers: {}, status: 400 },
    { name: 'foreign organisation', token: ava, headers: { Organizationuuid: '00000000-0000-0000-0000-000000000000' }, status: 403 },
    { name: 'no OKR account', token: await cloud.tokenFor(104), headers, status: 404 },
    { name: 'bad token', token: 'nope', headers, status: 401 },
  ];
  for (const c of refusals) {
    const r = await cloud.call('okr', 'GET', '/api/huddles', { token: c.token, headers: c.headers });
    assert.equal(r.status, c.status, c.name);
    assert.equal(r.json.status, c.status, `${c.name}: the status is in the body too`);
  }
});

test('tracks, models and the release feed', async () => {
  const tracks = await cloud.call('backend', 'GET', '/api/v1/tracks', { token: ava });
  const first = tracks.json.data[0];
  assert.deepEqual(Object.keys(first).sort(), ['author', 'duration', 'filename', 'id', 'title']);
  const where = await cloud.call('backend', 'POST', `/api/v1/track/${first.id}`, { token: ava });
  const audio = await fetch(where.json.data.url);
  assert.equal(audio.status, 200);
  assert.equal(audio.headers.get('content-type'), 'audio/wav');
  assert.equal(new URL(where.json.data.url).pathname.split('/').pop(), first.filename);

  const catalogue = await cloud.call('backend', 'GET', '/api/v1/models', { token: ava });
  assert.equal(catalogue.json.status, 'success');
  const lookup = await cloud.call('backend', 'POST', '/api/v1/models/1', { token: ava });
  assert.equal(lookup.json.data.filename, 'tarnwell-tiny/tarnwell-tiny.gguf');
  const model = await fetch(lookup.json.data.url);
  assert.equal(model.status, 200);
  assert.equal(model.headers.get('content-length'), '1024');
  assert.equal((await fetch(lookup.json.data.tokenizer)).status, 200);
  const missing = await cloud.call('backend', 'POST', '/api/v1/models/2', { token: ava });
  assert.equal((await fetch(missing.json.data.url)).status, 404, 'a model whose file is not there yet');
  assert.equal((await cloud.call('backend', 'POST', '/api/v1/models/99', { token: ava })).status, 404);
  for (const p of ['/files/models/secret.txt', '/files/models/..%2Fsecret.txt', '/files/models/tarnwell-tiny/..%2F..%2Fsecret.txt']) {
    assert.equal((await fetch(cloud.urls.backend + p)).status, 404, p);
  }

  assert.equal((await fetch(`${cloud.urls.backend}/releases/linux/latest.json`)).status, 204);
  await cloud.control('PUT', '/control/release', { version: '1.4.0', notes: 'Demo release', pub_date: '2026-01-01T00:00:00Z', platforms: {} });
  const feed = await fetch(`${cloud.urls.backend}/releases/linux/latest.json`).then((r) => r.json());
  assert.equal(feed.version, '1.4.0');
});

test("a demo user's new names reach every answer that names the user, until the next reset", async () => {
  const BEN = 102;
  const given = `Benedict${'o'.repeat(60)}`;
  const renamed = await cloud.control('PUT', `/control/users/${BEN}`, { name: `${given} Okafor`, given_name: given });
  assert.equal(renamed.data.name, `${given} Okafor`);
  assert.equal(renamed.data.family_name, 'Okafor', 'a name not sent stays');

  // Ben created and works in session 2.
  const names = async () => ({
    creator: (await cloud.call('backend', 'GET', '/api/v1/sessions/2', { token: ava })).json.data.created_by,
    participant: (await cloud.call('backend', 'GET', '/api/v1/sessions/2/participants', { token: ava })).json.data.find((p) => p.user_id === BEN)?.name,
    owner: (await cloud.call('backend', 'GET', '/api/v1/sessions/2/tasks?scope=session', { token: ava })).json.data.find((t) => t.user_id === BEN)?.owner,
    ranked: (await cloud.call('backend', 'GET', '/api/v1/ranking?type=sessions&period=all_time&org_id=12', { token: ava })).json.data.find((r) => r.user_id === BEN)?.name,
    account: (await cloud.call('account', 'GET', '/api/user', { token: ben })).json.given_name,
  });
  assert.deepEqual(await names(), { creator: `${given} Okafor`, participant: `${given} Okafor`, owner: `${given} Okafor`, ranked: `${given} Okafor`, account: given });

  for (const [id, change, status] of [
    [999, { name: 'Nobody' }, 404],
    [BEN, {}, 422],
    [BEN, { name: '   ' }, 422],
    [BEN, { name: 'Ben Partly', family_name: 7 }, 422],
  ]) {
    const r = await call(cloud.urls.control, 'PUT', `/control/users/${id}`, { body: change });
    assert.equal(r.status, status, `${id} ${JSON.stringify(change)}: ${r.text}`);
  }
  const after = (await cloud.call('account', 'GET', '/api/user', { token: ben })).json;
  assert.deepEqual([after.name, after.family_name], [`${given} Okafor`, 'Okafor'], 'a refused change changes nothing');

  await cloud.control('POST', '/control/reset');
  assert.deepEqual(await names(), { creator: 'Ben Okafor', participant: 'Ben Okafor', owner: 'Ben Okafor', ranked: 'Ben Okafor', account: 'Ben' });
});
