// Real key presses (WebDriver key actions) and where they leave the focus: the steps the keyboard
// tests of dialogs share.

export const TAB = '\uE004';
export const SHIFT = '\uE008';
export const ENTER = '\uE007';
export const ESCAPE = '\uE00C';
export const END = '\uE010';

/** Presses and releases `key`, with Shift held when asked. */
export async function press(session, key, { shift = false } = {}) {
  const down = shift ? [{ type: 'keyDown', value: SHIFT }] : [];
  const up = shift ? [{ type: 'keyUp', value: SHIFT }] : [];
  await session.cmd('POST', '/actions', {
    actions: [{ type: 'key', id: 'keyboard', actions: [...down, { type: 'keyDown', value: key }, { type: 'keyUp', value: key }, ...up] }],
  });
}

// The focused element: inside the top dialog or not, a name for messages, whether it is drawn
// with a visible focus mark (an outline or a ring), and whether it lies wholly inside the window.
const FOCUSED = `
  const e = document.activeElement;
  const dialogs = [...document.querySelectorAll('[role="dialog"][aria-modal="true"]')];
  const top = dialogs[dialogs.length - 1];
  const s = getComputedStyle(e);
  const r = e.getBoundingClientRect();
  const marked = (s.outlineStyle !== 'none' && parseFloat(s.outlineWidth) > 0) || s.boxShadow !== 'none';
  let name = e.tagName.toLowerCase();
  for (const a of e.attributes) if (a.name.startsWith('data-') && !a.name.startsWith('data-v-')) { name += '[' + a.name + '="' + a.value + '"]'; break; }
  const text = (e.innerText || e.getAttribute('aria-label') || '').trim().slice(0, 30);
  return {
    inside: !!top && top.contains(e),
    name: text ? name + ' "' + text + '"' : name,
    marked,
    role: e.getAttribute('role'),
    inView: r.left >= 0 && r.top >= 0 && r.right <= innerWidth && r.bottom <= innerHeight,
  };`;

/** Where the focus is now (see FOCUSED). */
export function focused(session) {
  return session.execute(FOCUSED);
}

/**
 * Tabs forwards `rounds` times and back half as often; answers every focused element. A dialog
 * with fewer stops than `rounds` must wrap inside.
 */
export async function tabAround(session, rounds = 24) {
  const seen = [];
  for (let i = 0; i < rounds; i++) {
    await press(session, TAB);
    seen.push(await focused(session));
  }
  for (let i = 0; i < rounds / 2; i++) {
    await press(session, TAB, { shift: true });
    seen.push(await focused(session));
  }
  return seen;
}

/** The names of the focused elements that were outside the top dialog. */
export const outside = (seen) => seen.filter((f) => !f.inside).map((f) => f.name);
/** The names of the focused elements drawn without a focus mark. */
export const unmarked = (seen) => [...new Set(seen.filter((f) => !f.marked).map((f) => f.name))];
/** The names of the focused elements that lay (partly) outside the window. */
export const outOfView = (seen) => [...new Set(seen.filter((f) => !f.inView).map((f) => f.name))];
