// Layout and appearance checks of the page shown in the current window, and the switch between
// the light and the dark appearance. `layoutProblems` runs one script in the page and answers a
// list of readable problems (empty when the page is sound).
import { mkdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';

import { waitFor } from './app.mjs';

// Runs in the page. Arguments: { dark, fits, contrast }. Looks at every visible element once.
const CHECK = String.raw`
const { dark, fits, contrast: least } = arguments[0];
const problems = [];
// Hit testing skips elements that take no pointer events; the backdrop lookup needs them all.
const hitAll = document.createElement('style');
hitAll.textContent = '* { pointer-events: auto !important; }';
document.head.append(hitAll);
const vw = innerWidth, vh = innerHeight;
const describe = (e) => {
  let name = e.tagName.toLowerCase();
  for (const a of e.attributes) if (a.name.startsWith('data-') && !a.name.startsWith('data-v-')) { name += '[' + a.name + (a.value ? '="' + a.value.slice(0, 30) + '"' : '') + ']'; break; }
  if (e.classList.length) name += '.' + [...e.classList].slice(0, 2).join('.');
  const text = (e.innerText || e.textContent || '').trim().replace(/\s+/g, ' ').slice(0, 40);
  return text ? name + ' "' + text + '"' : name;
};
const parse = (c) => {
  const m = /rgba?\(([^)]+)\)/.exec(c);
  if (!m) return null;
  const p = m[1].split(/[ ,\/]+/).filter(Boolean).map(Number);
  return { r: p[0], g: p[1], b: p[2], a: p.length > 3 ? p[3] : 1 };
};
const over = (top, below) => ({
  r: top.r * top.a + below.r * (1 - top.a),
  g: top.g * top.a + below.g * (1 - top.a),
  b: top.b * top.a + below.b * (1 - top.a),
  a: 1,
});
const lum = (c) => {
  const f = (v) => { v /= 255; return v <= 0.03928 ? v / 12.92 : Math.pow((v + 0.055) / 1.055, 2.4); };
  return 0.2126 * f(c.r) + 0.7152 * f(c.g) + 0.0722 * f(c.b);
};
const contrast = (a, b) => { const x = lum(a), y = lum(b); return (Math.max(x, y) + 0.05) / (Math.min(x, y) + 0.05); };
const shown = (e) => {
  const s = getComputedStyle(e);
  if (s.visibility === 'hidden' || s.display === 'none') return false;
  const r = e.getBoundingClientRect();
  return r.width > 0 && r.height > 0 && r.bottom > 0 && r.right > 0 && r.top < vh && r.left < vw;
};
const dimmed = (e) => {
  for (let p = e; p && p !== document.documentElement; p = p.parentElement) if (Number(getComputedStyle(p).opacity) < 0.9) return true;
  return e.matches(':disabled, [aria-disabled="true"]') || !!e.closest('[aria-hidden="true"], :disabled');
};
const ownText = (e) => [...e.childNodes].some((n) => n.nodeType === 3 && n.textContent.trim() !== '');
// Words and numbers must be readable; a lone symbol (a crown, a dot) is decoration.
const wordy = (e) => [...e.childNodes].some((n) => n.nodeType === 3 && /[\p{L}\p{N}]/u.test(n.textContent));
const clips = (s, axis) => !['visible'].includes(axis === 'x' ? s.overflowX : s.overflowY);
const scrolls = (s, axis) => ['auto', 'scroll'].includes(axis === 'x' ? s.overflowX : s.overflowY);

// A button left to the system's own look (its background is the system ButtonFace) is unstyled:
// the pages draw every control themselves, in both appearances.
const probe = document.createElement('button');
document.body.append(probe);
const buttonFace = getComputedStyle(probe).backgroundColor;
probe.remove();
const nativeButton = (e) => e.matches('button, input[type="button"], input[type="submit"]') && getComputedStyle(e).backgroundColor === buttonFace;

// The colour behind the middle of an element, from what is painted there (element and below).
const backdrop = (e, r) => {
  const x = Math.min(vw - 1, Math.max(0, r.left + r.width / 2)), y = Math.min(vh - 1, Math.max(0, r.top + r.height / 2));
  const stack = document.elementsFromPoint(x, y);
  const start = stack.indexOf(e);
  // Not there, or under something else (a dialog's backdrop): not what the user reads now.
  if (start < 0 || !(stack[0] === e || e.contains(stack[0]))) return null;
  const layers = [];
  for (const el of stack.slice(start)) {
    const s = getComputedStyle(el);
    if (s.backgroundImage !== 'none' || ['IMG', 'VIDEO', 'CANVAS', 'svg', 'IFRAME'].includes(el.tagName) || nativeButton(el)) return null;
    if (el !== e && el.contains(e) === false && !['HTML', 'BODY'].includes(el.tagName) && Number(s.opacity) < 1) return null;
    const c = parse(s.backgroundColor);
    if (c && c.a > 0) { layers.push(c); if (c.a >= 1) break; }
  }
  // The window itself: the appearance's page colour.
  let colour = dark ? { r: 22, g: 24, b: 29, a: 1 } : { r: 255, g: 255, b: 255, a: 1 };
  for (const c of layers.reverse()) colour = over(c, colour);
  return colour;
};

const doc = document.scrollingElement || document.documentElement;
if (doc.scrollWidth > doc.clientWidth + 1) problems.push('the document scrolls sideways (' + doc.scrollWidth + ' > ' + doc.clientWidth + ')');
if (doc.scrollHeight > doc.clientHeight + 1) problems.push('the document itself scrolls (' + doc.scrollHeight + ' > ' + doc.clientHeight + ')');

const all = [...document.body.querySelectorAll('*')].filter(shown);
const scrollers = all.filter((e) => {
  const s = getComputedStyle(e);
  return (scrolls(s, 'y') && e.scrollHeight > e.clientHeight + 1) || (scrolls(s, 'x') && e.scrollWidth > e.clientWidth + 1);
});
for (const e of scrollers) {
  const s = getComputedStyle(e);
  if (scrolls(s, 'x') && e.scrollWidth > e.clientWidth + 1 && !e.matches('[data-scrolls-sideways]')) problems.push(describe(e) + ' scrolls sideways (' + e.scrollWidth + ' > ' + e.clientWidth + ')');
  if (scrolls(s, 'y') && e.scrollHeight > e.clientHeight + 1) {
    if (fits && !e.matches('[data-scroll-area]')) problems.push(describe(e) + ' scrolls although the view should fit (' + e.scrollHeight + ' > ' + e.clientHeight + ')');
    const outer = scrollers.find((o) => o !== e && o.contains(e) && scrolls(getComputedStyle(o), 'y') && o.scrollHeight > o.clientHeight + 1);
    if (outer) problems.push(describe(e) + ' scrolls inside another scroller, ' + describe(outer));
  }
}

for (const e of all) if (nativeButton(e)) problems.push(describe(e) + ' is an unstyled native button');

// The title bar's controls stay reachable unless a modal dialog is open.
const titlebar = document.querySelector('[data-titlebar]');
if (titlebar && !all.some((e) => e.matches('[aria-modal="true"]'))) {
  hitAll.remove(); // here what takes no pointer events lets the pointer through, as for a user
  for (const control of titlebar.querySelectorAll('button, a')) {
    if (!shown(control)) continue;
    const r = control.getBoundingClientRect();
    const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
    if (hit && !titlebar.contains(hit)) problems.push('the title bar\'s ' + describe(control) + ' is covered by ' + describe(hit));
  }
  document.head.append(hitAll);
}

// Every control of the top modal dialog can be pressed by pointer: scrolled into view as far as
// its scrollers allow, the middle of its visible part hits it (or its label), as WebDriver's
// element click demands. A picker opened over the dialog covers it on purpose. The scroll
// positions are put back afterwards.
const modal = [...document.querySelectorAll('[aria-modal="true"]')].filter(shown).pop();
if (modal) {
  hitAll.remove();
  const scrolled = new Map();
  for (const control of modal.querySelectorAll('button, a[href], input, select, textarea, [role="button"], [role="tab"], [role="switch"]')) {
    const s = getComputedStyle(control);
    const box = control.getBoundingClientRect();
    if (s.display === 'none' || s.visibility === 'hidden' || box.width === 0 || box.height === 0) continue;
    for (let p = control.parentElement; p; p = p.parentElement) if (!scrolled.has(p)) scrolled.set(p, [p.scrollLeft, p.scrollTop]);
    control.scrollIntoView({ block: 'nearest', inline: 'nearest' });
    const r = control.getBoundingClientRect();
    const left = Math.max(0, r.left), right = Math.min(vw, r.right), top = Math.max(0, r.top), bottom = Math.min(vh, r.bottom);
    const hit = right > left && bottom > top ? document.elementFromPoint((left + right) / 2, (top + bottom) / 2) : null;
    const reached = hit && (control.contains(hit) || [...(control.labels || [])].some((l) => l.contains(hit)));
    let opened = false;
    for (let p = hit; p && p !== modal && !opened; p = p.parentElement) opened = getComputedStyle(p).position === 'absolute' && !p.contains(control);
    if (!reached && !(opened && modal.contains(hit))) problems.push(describe(control) + ' is out of the pointer\'s reach (' + (hit ? 'under ' + describe(hit) : 'outside the window') + ')');
  }
  for (const [e, [x, y]] of scrolled) { e.scrollLeft = x; e.scrollTop = y; }
  document.head.append(hitAll);
}

const TEXTUAL = 'h1, h2, h3, h4, h5, h6, button, label, a, th, [role="tab"], [role="switch"], [role="button"], legend, summary';
for (const e of all) {
  const s = getComputedStyle(e);
  const r = e.getBoundingClientRect();
  const textual = ownText(e) || e.matches(TEXTUAL);
  // Text cut off inside its own box (an ellipsis is a deliberate cut).
  if (ownText(e) && s.textOverflow !== 'ellipsis' && !e.matches('input, textarea, select')) {
    if ((clips(s, 'x') && e.scrollWidth > e.clientWidth + 1) || (clips(s, 'y') && !scrolls(s, 'y') && e.scrollHeight > e.clientHeight + 2))
      problems.push(describe(e) + ' cuts its text (' + e.scrollWidth + 'x' + e.scrollHeight + ' in ' + e.clientWidth + 'x' + e.clientHeight + ')');
  }
  if (!textual && !e.matches('input, select, textarea, [role="dialog"]')) continue;
  // Outside the window.
  if (s.position !== 'fixed' && (r.right > vw + 1 || r.left < -1)) problems.push(describe(e) + ' lies outside the window (' + Math.round(r.left) + '..' + Math.round(r.right) + ' of ' + vw + ')');
  // Cut off by an ancestor that clips without scrolling, or sticking out of the box it sits in.
  if (s.position !== 'fixed' && s.position !== 'absolute') {
    for (let p = e.parentElement; p && p !== document.body; p = p.parentElement) {
      const ps = getComputedStyle(p);
      const pr = p.getBoundingClientRect();
      const outX = r.right > pr.right + 1 || r.left < pr.left - 1;
      const outY = r.bottom > pr.bottom + 1 || r.top < pr.top - 1;
      if ((outX && clips(ps, 'x') && !scrolls(ps, 'x')) || (outY && clips(ps, 'y') && !scrolls(ps, 'y'))) {
        // Wholly outside is deliberately out of view (a carousel's other slides); partly is cut off.
        const partly = r.right > pr.left && r.left < pr.right && r.bottom > pr.top && r.top < pr.bottom;
        if (partly) problems.push(describe(e) + ' is cut off by ' + describe(p));
        break;
      }
      if (scrolls(ps, 'x') || scrolls(ps, 'y')) break;
      const boxed = (parse(ps.backgroundColor)?.a ?? 0) > 0 || parseFloat(ps.borderLeftWidth) > 0 || p.matches('[role="dialog"]');
      if (boxed && outX) {
        problems.push(describe(e) + ' sticks out of ' + describe(p) + ' (' + Math.round(r.left) + '..' + Math.round(r.right) + ' in ' + Math.round(pr.left) + '..' + Math.round(pr.right) + ')');
        break;
      }
      if (ps.position === 'absolute' || ps.position === 'fixed') break;
    }
  }
  // Readable text: its colour against what lies behind it.
  if (wordy(e) && !dimmed(e)) {
    const fg = parse(s.color);
    const bg = backdrop(e, r);
    if (fg && bg) {
      const ratio = contrast(over(fg, bg), bg);
      if (ratio < least) problems.push(describe(e) + ' is hard to read (' + ratio.toFixed(2) + ':1, ' + s.color + ' on rgb(' + [bg.r, bg.g, bg.b].map(Math.round).join(', ') + '))');
    }
  }
}

// A short word (a count, a number, a label) is never broken over lines: a box that narrow is
// squeezed by its neighbours, as a count beside a long name. A long word may break.
const inView = new Set(all);
const words = document.createRange();
const lineTops = (range) => new Set([...range.getClientRects()].filter((r) => r.width > 0 && r.height > 0).map((r) => Math.round(r.top)));
for (const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT); walker.nextNode();) {
  const n = walker.currentNode;
  if (!inView.has(n.parentElement)) continue;
  words.selectNodeContents(n);
  if (lineTops(words).size < 2) continue;
  for (const m of n.textContent.matchAll(/\S+/g)) {
    if (m[0].length < 2 || m[0].length > 12) continue;
    words.setStart(n, m.index);
    words.setEnd(n, m.index + m[0].length);
    const lines = lineTops(words).size;
    if (lines > 1) {
      problems.push(describe(n.parentElement) + ' breaks the word "' + m[0] + '" over ' + lines + ' lines');
      break;
    }
  }
}

// The dark appearance has no large light areas (panels, cards, dialogs; a control may be light).
if (dark) {
  for (const e of all) {
    const r = e.getBoundingClientRect();
    if (r.width < 100 || r.height < 60 || e.matches('button, a, input, select, textarea, img, svg')) continue;
    const c = parse(getComputedStyle(e).backgroundColor);
    if (c && c.a > 0.5 && lum(c) > 0.5) problems.push(describe(e) + ' is a light area in the dark appearance (' + getComputedStyle(e).backgroundColor + ')');
  }
  // Nor light pictures: a drawing's large shapes by their fill, a picture of the app's own by its
  // pixels (one from another origin cannot be read and is left alone). A control's picture may be
  // light, as the control may.
  const sample = document.createElement('canvas');
  sample.width = sample.height = 24;
  const pen = sample.getContext('2d', { willReadFrequently: true });
  for (const e of all) {
    const r = e.getBoundingClientRect();
    if (r.width < 60 || r.height < 60 || e.closest('button, a')) continue;
    let light = false;
    if (e instanceof SVGGeometryElement) {
      const s = getComputedStyle(e);
      const c = parse(s.fill);
      light = !!c && c.a * Number(s.fillOpacity) * Number(s.opacity) > 0.5 && lum(c) > 0.5;
    } else if (e.tagName === 'IMG' && e.complete && e.naturalWidth > 0) {
      try {
        pen.clearRect(0, 0, 24, 24);
        pen.drawImage(e, 0, 0, 24, 24);
        const px = pen.getImageData(0, 0, 24, 24).data;
        let sum = 0, seen = 0;
        for (let i = 0; i < px.length; i += 4) if (px[i + 3] > 128) { sum += lum({ r: px[i], g: px[i + 1], b: px[i + 2] }); seen++; }
        light = seen > 24 * 24 * 0.3 && sum / seen > 0.5;
      } catch { /* another origin's picture */ }
    }
    if (light) problems.push(describe(e) + ' is a light picture in the dark appearance');
  }
}
hitAll.remove();
return [...new Set(problems)];
`;

/**
 * The layout problems of the current window's page; `fits`: the page must not scroll at all;
 * `contrast`: the least contrast of words against what lies behind them.
 */
export function layoutProblems(session, { dark = false, fits = false, contrast = 3 } = {}) {
  return session.execute(CHECK, [{ dark, fits, contrast }]);
}

/**
 * Stores `theme` (through `main`, as the Appearance tab there does) and waits until the current
 * window shows it.
 */
export async function useAppearance(session, dark) {
  const here = await session.cmd('GET', '/window');
  await session.useWindow('main');
  const answer = await session.invoke('plugin:store|set', { path: 'store.json', key: 'theme', value: dark ? 'dark' : 'light' });
  await session.switchTo(here);
  if (!answer.ok) throw new Error(`theme not stored: ${answer.error}`);
  await waitFor(
    () => session.execute('return document.documentElement.classList.contains("dark") === arguments[0]', [dark]),
    `the ${dark ? 'dark' : 'light'} appearance`,
  );
}

/** The computed background colour of the first match of `css`. */
export function backgroundOf(session, css) {
  return session.execute('const e = document.querySelector(arguments[0]); return e ? getComputedStyle(e).backgroundColor : null', [css]);
}

/** Relative luminance of a computed `rgb(...)` colour (0 black, 1 white). */
export function luminance(rgb) {
  const [r, g, b] = /rgba?\(([^)]+)\)/.exec(rgb)[1].split(/[ ,]+/).map(Number);
  const f = (v) => ((v /= 255) <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4);
  return 0.2126 * f(r) + 0.7152 * f(g) + 0.0722 * f(b);
}

/**
 * Saves a screenshot of the current window as `<dir>/<name>.png` when the variable
 * TARNWELL_E2E_SCREENSHOTS names a folder (for looking at the pages; tests never read them).
 */
export async function screenshot(session, name) {
  const dir = process.env.TARNWELL_E2E_SCREENSHOTS;
  if (!dir) return;
  mkdirSync(dir, { recursive: true });
  const png = await session.cmd('GET', '/screenshot');
  writeFileSync(path.join(dir, `${name.replace(/[^\w.-]+/g, '_')}.png`), Buffer.from(png, 'base64'));
}
