// The Pellory OKR service: the user with organisations, huddles, tasks of a huddle and task
// priorities. Listings need the header `organizationuuid`.
import { Router, json } from './http.mjs';
import { bearer } from './tokens.mjs';
import { parseYmd, startOfWeek, DAY_MS, ymd } from './time.mjs';

class OkrError extends Error {
  constructor(status, message) {
    super(message);
    this.status = status;
  }
}

// Errors of this service carry the status in the body as well (`status`), as the pages expect.
function guard(handler) {
  return (req, ctx) => {
    try {
      return handler(req, ctx);
    } catch (e) {
      if (e instanceof OkrError) return json(e.status, { status: e.status, message: e.message });
      throw e;
    }
  };
}

function okrUser(req, ctx) {
  const token = bearer(req.headers);
  const payload = token ? ctx.tokens.verify(token, 'access') : null;
  const user = payload ? ctx.state.user(payload.sub) : null;
  if (!user) throw new OkrError(401, 'Unauthenticated.');
  if (!user.pellory_user_id) throw new OkrError(404, 'There is no Pellory account for this user yet.');
  return user;
}

function okrOrgs(ctx, user) {
  return (user.organizations || [])
    .map((id) => ctx.state.orgs.find((o) => o.id === id))
    .filter((o) => o && o.uuid && o.pellory_id);
}

function orgFromHeader(req, ctx, user) {
  const uuid = req.headers.organizationuuid;
  if (typeof uuid !== 'string' || !uuid) throw new OkrError(400, 'The organizationuuid header is required.');
  const org = okrOrgs(ctx, user).find((o) => o.uuid === uuid);
  if (!org) throw new OkrError(403, 'You are not a member of this organization.');
  return org;
}

function assignee(user) {
  return { id: user.pellory_user_id, name: user.name, email: user.email };
}

export function okrRouter() {
  const r = new Router();
  r.get(
    '/api/user',
    guard((req, ctx) => {
      const user = okrUser(req, ctx);
      return json(200, {
        data: {
          user_id: user.pellory_user_id,
          name: user.name,
          email: user.email,
          organizations: okrOrgs(ctx, user).map((o) => ({ id: o.pellory_id, name: o.name, vantrel_id: String(o.id), uuid: o.uuid })),
        },
      });
    }),
  );
  r.get(
    '/api/huddles',
    guard((req, ctx) => {
      const user = okrUser(req, ctx);
      const org = orgFromHeader(req, ctx, user);
      const list = ctx.state.huddles.filter((h) => h.org_id === org.id && h.members.includes(user.id));
      return json(200, { data: list.map(({ huddle_id, name, task_frequency }) => ({ huddle_id, id: huddle_id, name, task_frequency })) });
    }),
  );
  r.get(
    '/api/huddles/:huddleId/tasks',
    guard((req, ctx) => {
      const user = okrUser(req, ctx);
      const org = orgFromHeader(req, ctx, user);
      const huddle = ctx.state.huddles.find((h) => String(h.huddle_id) === req.params.huddleId && h.org_id === org.id);
      if (!huddle || !huddle.members.includes(user.id)) throw new OkrError(404, 'Huddle not found.');
      const tasks = ctx.state.priorities.filter((p) => p.huddle_id === huddle.huddle_id && p.user_id === user.id).map((p) => ({ ...p.task, assignee: assignee(user) }));
      return json(200, { data: tasks });
    }),
  );
  r.get(
    '/api/task_priorities',
    guard((req, ctx) => {
      const user = okrUser(req, ctx);
      const org = orgFromHeader(req, ctx, user);
      const q = req.query;
      const huddle = ctx.state.huddles.find((h) => String(h.huddle_id) === String(q.huddle_id) && h.org_id === org.id);
      if (!huddle || !huddle.members.includes(user.id)) throw new OkrError(404, 'Huddle not found.');
      let list = ctx.state.priorities.filter((p) => p.huddle_id === huddle.huddle_id && p.user_id === user.id);
      if (q.by_week === 'true' || q.by_week === '1') {
        const upTo = parseYmd(q.or_earlier_priority_date) ?? parseYmd(ymd(ctx.state.now()));
        if (upTo === null) throw new OkrError(422, 'or_earlier_priority_date must be written YYYY-MM-DD.');
        const from = startOfWeek(upTo);
        list = list.filter((p) => {
          const day = parseYmd(p.date);
          return day >= from && day <= upTo && day < from + 7 * DAY_MS;
        });
      } else if (q.priority_date !== undefined) {
        if (parseYmd(q.priority_date) === null) throw new OkrError(422, 'priority_date must be written YYYY-MM-DD.');
        list = list.filter((p) => p.date === q.priority_date);
      }
      const withAssignee = String(q.eager_loads || '').split(',').includes('task.assignee');
      return json(200, {
        data: list.map((p) => ({
          id: `${p.huddle_id}-${p.task.task_id}-${p.date}`,
          task_id: p.task.task_id,
          huddle_id: p.huddle_id,
          priority_date: p.date,
          task: withAssignee ? { ...p.task, assignee: assignee(user) } : { ...p.task },
        })),
      });
    }),
  );
  return r;
}
