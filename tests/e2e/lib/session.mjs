// Session steps several page tests share: joining a live session from the lobby through to the
// attack phase, and opening the mini window from it.
import { waitFor } from './app.mjs';
import { openLobby } from './demo.mjs';

/** The labels of the app's open windows (leaves the session on the last one). */
export async function windowLabels(session) {
  const seen = [];
  for (const handle of await session.handles()) {
    await session.switchTo(handle);
    seen.push(await session.execute('return window.__native ? window.__native.label : null'));
  }
  return seen;
}

/**
 * Waits until the window `label` is open and its page shows `readyCss`; leaves the session on it.
 * (useWindow fails until the window's page has the bridge.)
 */
export function waitForWindow(session, label, readyCss) {
  return waitFor(async () => {
    await session.useWindow(label);
    return session.execute('return !!document.querySelector(arguments[0])', [readyCss]);
  }, `the ${label} window showing ${readyCss}`);
}

/** From the dashboard: joins the live session `id` with the join page's defaults; ends on its plan phase. */
export async function joinToPlan(app, id) {
  const { session } = app;
  await openLobby(app);
  await session.click(`[data-session-card="${id}"][data-status="ongoing"] [data-action="join"]`);
  await session.waitForSelector('[data-join-session][data-status="ongoing"]');
  await session.click('[data-action="get-started"]');
  await session.waitForRoute(`/session/${id}`);
  await session.waitForText('Plan Phase', { css: '[data-test="phase-label"]' });
}

/** In the plan phase: adds `tasks` through the list's input row (each new task is selected). */
export async function planTasks(app, tasks) {
  const { session } = app;
  for (const task of tasks) {
    await session.click('[data-tour="task-list"] [data-action="add-task-here"]');
    await session.type('[data-tour="task-list"] [data-task-input]', task);
    await session.click('[data-tour="task-list"] [data-action="save-task"]');
    // A row shows the first 40 characters of a longer text.
    await session.waitForText(task.slice(0, 40), { css: '[data-tour="task-list"] [data-task-rows]' });
  }
}

/** From the dashboard: joins the live session `id` with the join page's defaults and plans `tasks`. */
export async function joinAndPlan(app, id, { tasks = ['One planned task'] } = {}) {
  await joinToPlan(app, id);
  await planTasks(app, tasks);
}

/**
 * In the plan phase: adds `tasks`, commits the selected ones, skips the breathing exercise and the
 * first visit's tour (`onTour()` runs first while it shows).
 */
export async function planToAttack(app, { tasks = [], onTour } = {}) {
  const { session } = app;
  await planTasks(app, tasks);
  await session.click('[data-test="start-breathing"]');
  await session.waitForText('Breathing Exercise', { css: '[data-test="phase-label"]' });
  await waitFor(
    () => session.execute(`return !document.querySelector('[data-test="get-ready"]')`),
    'the introduction to the breathing exercise to end',
    30000,
  );
  await session.click('[data-test="skip"]');
  await session.click('[data-action="skip-confirm"]');
  await session.waitForSelector('[data-test="attack-header"]');
  if (await session.execute(`return !!document.querySelector('[data-test="tour"]')`)) {
    if (onTour) await onTour();
    await waitFor(async () => {
      if (!(await session.execute(`return !!document.querySelector('[data-test="tour"]')`))) return true;
      await session.click('[data-test="tour-next"]');
      return false;
    }, 'the tour to close');
  }
}

/**
 * From the dashboard: joins the live session `id` with the join page's defaults, plans `tasks`,
 * skips the breathing exercise and the first visit's tour; ends on the attack phase in `main`.
 */
export async function joinToAttack(app, id, { tasks = ['One planned task'] } = {}) {
  await joinToPlan(app, id);
  await planToAttack(app, { tasks });
}

/** The attack phase's "Mini view": waits for the mini page and leaves the session on `mini`. */
export async function openMini(app) {
  const { session } = app;
  await session.click('[data-test="open-mini"]');
  await waitForWindow(session, 'mini', '[data-route="mini-id"]');
}
