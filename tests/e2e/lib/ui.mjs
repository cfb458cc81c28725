// Page steps shared by the page tests: the title bar's buttons, the Settings dialog, typing into
// fields, in-app navigation, the settings store, the session wizard's last steps and dates.
import { waitFor } from './app.mjs';
import { openMain } from './demo.mjs';

/** Clicks the first `css` match whose visible text is `text` (trimmed), with real pointer input. */
export async function clickText(session, css, text, limitMs) {
  const element = await waitFor(
    () =>
      session.execute(
        `return [...document.querySelectorAll(arguments[0])].find((e) => e.innerText.trim() === arguments[1]) || null`,
        [css, text],
      ),
    `a ${css} reading ${JSON.stringify(text)}`,
    limitMs,
  );
  return session.cmd('POST', `/element/${Object.values(element)[0]}/click`, {});
}

/**
 * Notes each toast the page shows from now on (until the page is loaded again): a toast shows for
 * four seconds, which looks through the driver can miss on a busy machine. Call it before what
 * brings the toast; `seen(text)` waits until a noted toast (or, after a reload, a shown one)
 * contains `text` and answers its text, `all()` answers every noted text, oldest first, and
 * `withKinds()` the same as [kind, text] pairs (`error`, `warning`, …).
 */
export async function watchToasts(session) {
  await session.execute(
    `if (window.__toastsSeen) return;
     const seen = (window.__toastsSeen = []);
     const kinds = (window.__toastKinds = []);
     const place = new WeakMap();
     const note = () => {
       for (const toast of document.querySelectorAll('.toaster .toast')) {
         if (!place.has(toast)) place.set(toast, seen.push('') - 1);
         const text = toast.innerText.trim();
         if (text) seen[place.get(toast)] = text;
         kinds[place.get(toast)] = toast.dataset.kind;
       }
     };
     new MutationObserver(note).observe(document.documentElement, { childList: true, subtree: true, characterData: true });
     note();`,
  );
  return {
    seen: (text) =>
      waitFor(
        () =>
          session.execute(
            `const texts = window.__toastsSeen ?? [...document.querySelectorAll('.toaster .toast')].map((t) => t.innerText.trim());
             return texts.find((t) => t.includes(arguments[0])) ?? null;`,
            [text],
          ),
        `a toast reading ${JSON.stringify(text)}`,
      ),
    all: () => session.execute('return window.__toastsSeen ?? []'),
    withKinds: () => session.execute('return (window.__toastsSeen ?? []).map((text, i) => [window.__toastKinds[i], text])'),
  };
}

/**
 * Holds the page's timers of `delayMs` (setTimeout with exactly that delay, e.g. the four seconds a
 * toast or an unlock card shows): they wait, cancellable as before, until `runHeldTimers` runs
 * them, so what a test looks at through the driver's round trips is still there however busy the
 * machine. Holds until the page is loaded again.
 */
export async function holdPageTimers(session, delayMs) {
  await session.execute(
    `if (window.__heldTimers) return;
     const delay = arguments[0];
     const set = window.setTimeout.bind(window);
     const clear = window.clearTimeout.bind(window);
     const held = new Map();
     let next = 1e9;
     window.__heldTimers = held;
     window.setTimeout = (fn, ms, ...args) => {
       if (ms !== delay || typeof fn !== 'function') return set(fn, ms, ...args);
       const id = next++;
       held.set(id, () => fn(...args));
       return id;
     };
     window.clearTimeout = (id) => (held.delete(id) ? undefined : clear(id));`,
    [delayMs],
  );
}

/** Runs the timers `holdPageTimers` holds now, as if their time had come; answers how many ran. */
export function runHeldTimers(session) {
  return session.execute(`const held = window.__heldTimers; const due = [...held.values()]; held.clear(); due.forEach((run) => run()); return due.length;`);
}

/** Types `text` into the field `css` (after emptying it) as keyboard input. */
export async function typeInto(session, css, text) {
  const element = await waitFor(() => session.find(css), `a field ${css}`);
  await session.cmd('POST', `/element/${element}/clear`, {});
  await session.cmd('POST', `/element/${element}/value`, { text });
}

/** The `aria-checked` state of the switch `css` (true / false). */
export async function switchState(session, css) {
  return session.execute(`const e = document.querySelector(arguments[0]); return e ? e.getAttribute('aria-checked') === 'true' : null`, [css]);
}

/** Waits until the switch `css` shows `on`. */
export function waitForSwitch(session, css, on, limitMs) {
  return waitFor(async () => (await switchState(session, css)) === on, `${css} to be ${on ? 'on' : 'off'}`, limitMs);
}

/** Opens the Settings dialog from the title bar of `main` on the tab `page` (its page key). */
export async function openSettings(app, page = 'general') {
  const { session } = app;
  await openMain(app);
  if (!(await session.execute(`return !!document.querySelector('[data-dialog="settings"]')`))) {
    await clickText(session, '[data-titlebar] button', 'Settings');
    await session.waitForSelector('[data-dialog="settings"]');
  }
  await session.click(`[data-tab-button="${page}"]`);
  await session.waitForSelector(`[data-settings-page="${page}"]`);
}

/** Closes the Settings dialog. */
export async function closeSettings(app) {
  const { session } = app;
  await session.click('[data-settings-close]');
  await session.waitForGone('[data-dialog="settings"]');
}

/**
 * Moves the router of the current window to `path` as a link inside the app would (no reload) and
 * waits for the page marker `page` (a data-page value) when given.
 */
export async function goTo(session, path, page) {
  await session.execute(
    `history.pushState(history.state, '', arguments[0]); window.dispatchEvent(new PopStateEvent('popstate', { state: history.state }));`,
    [path],
  );
  await session.waitForRoute(path);
  if (page) await session.waitForSelector(`[data-page="${page}"]`);
}

/** One settings store value as the pages read it (undefined when the key was never set). */
export async function storeValue(session, key) {
  const answer = await session.invoke('plugin:store|get', { path: 'store.json', key });
  if (!answer.ok) throw new Error(`store get ${key}: ${answer.error}`);
  return answer.value.exists ? answer.value.value : undefined;
}

const pad = (n) => String(n).padStart(2, '0');

/** The session create requests the services logged, once each has its answer (the page can show
 * its toast before the services' log has the request). */
export const createRequests = (cloud) =>
  waitFor(async () => {
    const logged = await cloud.requests({ service: 'backend', method: 'POST', path: '/api/v1/sessions' });
    return logged.length > 0 && logged.every((r) => typeof r.status === 'number') ? logged : false;
  }, "the session request in the services' log");

/** From the wizard's first step on to "Save Later"; answers the create requests. */
export async function saveWizardForLater(session, cloud) {
  await session.click('[data-wizard-step="1"] [data-action="continue"]');
  await session.click('[data-wizard-step="2"] [data-action="split-menu"]');
  await session.click('[data-split-menu] [data-choice="later"]');
  await cloud.clearRequests();
  const toasts = await watchToasts(session);
  await session.click('[data-wizard-step="2"] [data-action="create"]');
  await toasts.seen('Session has been created');
  return createRequests(cloud);
}

/** A local date as "YYYY-MM-DD". */
export const ymd = (d) => `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;

/** The fields of an instant as a clock in `zone` reads it: { year, month ("Dec"), day ("09"), hour ("04"), minute, dayPeriod, … }. */
export function partsIn(zone, ms, options = {}) {
  const format = new Intl.DateTimeFormat('en-US', { timeZone: zone, year: 'numeric', month: 'short', day: '2-digit', hour: '2-digit', minute: '2-digit', hour12: true, ...options });
  return Object.fromEntries(format.formatToParts(ms).map((part) => [part.type, part.value]));
}

/** A session's start as the lobby's list headings show it on the user's clock in `zone`: "Dec 19, 2026 12:10 AM". */
export function headingIn(zone, ms) {
  const p = partsIn(zone, ms);
  return `${p.month} ${p.day}, ${p.year} ${p.hour}:${p.minute} ${p.dayPeriod}`;
}

/** Chooses `day` in the date picker inside `css`, turning its months from `shown` on as needed. */
export async function pickDate(session, css, day, shown) {
  await session.click(`${css} [data-date-field]`);
  const months = (day.getFullYear() - shown.getFullYear()) * 12 + day.getMonth() - shown.getMonth();
  for (let i = 0; i < months; i++) await session.click('[data-date-panel] [data-action="next-month"]');
  await session.click(`[data-date-panel] [data-date="${ymd(day)}"]`);
  await session.waitForGone('[data-date-panel]');
}

