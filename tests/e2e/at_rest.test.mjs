// Pages at rest: once a page has shown what it loads, nothing on it asks WebKit for a frame on
// every display refresh. Without a GPU each frame composites the whole window in software, so an
// animation that runs forever may change the page only in steps, at most once a second, through
// properties the page's own thread animates (WebKit runs transform, opacity and filter animations
// on its compositor, which then draws every frame whatever the timing function); and no script
// keeps a chain of animation frames going. What this costs the processor is measured by
// bench/rest/run.sh.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { waitFor } from './lib/app.mjs';
import { endDemo, openLobby, startSignedIn } from './lib/demo.mjs';
import { joinToAttack, openMini } from './lib/session.mjs';
import { goTo } from './lib/ui.mjs';

const LIVE_SESSION = 3; // "Design Review Focus": live from 12:50 for 90 minutes

// Counts, from now on, how deep chains of animation frames go: a callback that asks for the next
// frame continues its chain. Kept across route changes (the window is not reloaded).
const WATCH_FRAMES = `
  if (!window.__restWatch) {
    const watch = (window.__restWatch = { depth: 0, deepest: 0 });
    const request = window.requestAnimationFrame.bind(window);
    window.requestAnimationFrame = (callback) => {
      const depth = watch.depth + 1;
      watch.deepest = Math.max(watch.deepest, depth);
      return request((time) => {
        const outer = watch.depth;
        watch.depth = depth;
        try { callback(time); } finally { watch.depth = outer; }
      });
    };
  }
  return true;`;

// A chain this deep is a loop: a one-off frame, or the two of a transition's start, stay below it.
const LOOP_DEPTH = 5;

// The page's running animations that would redraw it without end, each with what is wrong with it.
const RESTLESS_ANIMATIONS = `
  const COMPOSITED = ['transform', 'translate', 'rotate', 'scale', 'opacity', 'filter', 'backdrop-filter', '-webkit-backdrop-filter'];
  const MAX_CHANGES_PER_SECOND = 1;
  const keyframesRule = (name) => {
    const search = (rules) => {
      for (const rule of rules) {
        if (rule instanceof CSSKeyframesRule && rule.name === name) return rule;
        if (rule.cssRules) { const found = search(rule.cssRules); if (found) return found; }
      }
      return null;
    };
    for (const sheet of document.styleSheets) { const found = search(sheet.cssRules); if (found) return found; }
    return null;
  };
  const animatedProperties = (animation, frames) => {
    const rule = animation.animationName ? keyframesRule(animation.animationName) : null;
    const names = new Set();
    if (rule) for (const frame of rule.cssRules) for (let i = 0; i < frame.style.length; i++) names.add(frame.style[i]);
    else for (const frame of frames) for (const key of Object.keys(frame)) if (!['offset', 'computedOffset', 'easing', 'composite'].includes(key)) names.add(key);
    return [...names];
  };
  // Steps of one keyframe interval's timing function; Infinity for a smooth one.
  const steps = (easing) => {
    if (easing === 'step-start' || easing === 'step-end') return 1;
    const m = /^steps\\((\\d+)/.exec(easing);
    return m ? Number(m[1]) : Infinity;
  };
  return document.getAnimations()
    .filter((a) => a.playState === 'running' && a.effect && a.effect.getTiming().iterations === Infinity)
    .map((a) => {
      const frames = a.effect.getKeyframes();
      const timing = a.effect.getTiming();
      // A timing function over the whole iteration (Web Animations) rules over the keyframes' own.
      const changes = timing.easing === 'linear' || timing.easing === undefined
        ? frames.slice(0, -1).reduce((sum, frame) => sum + steps(frame.easing), 0)
        : steps(timing.easing);
      const perSecond = changes / (Number(timing.duration) / 1000);
      const composited = animatedProperties(a, frames).filter((p) => COMPOSITED.includes(p));
      const target = a.effect.target;
      return {
        animation: a.animationName || a.transitionProperty || a.constructor.name,
        on: target ? target.tagName.toLowerCase() + '.' + [...target.classList].join('.') : null,
        changesPerSecond: Number.isFinite(perSecond) ? perSecond : 'smooth',
        composited,
      };
    })
    .filter((a) => a.changesPerSecond === 'smooth' || a.changesPerSecond > MAX_CHANGES_PER_SECOND || a.composited.length > 0);`;

/** What keeps the current window's page from resting: restless animations and animation-frame loops. */
async function restlessness(session, { frames = true } = {}) {
  const animations = await session.execute(RESTLESS_ANIMATIONS);
  if (!frames) return { animations };
  await session.execute('window.__restWatch.deepest = 0; return true');
  await new Promise((r) => setTimeout(r, 1500));
  const deepest = await session.execute('return window.__restWatch.deepest');
  return { animations, frameLoop: deepest >= LOOP_DEPTH };
}

/**
 * restlessness() once the page rests, or what still kept it busy after 10 s: a busy mark that
 * comes and goes (the session page's "Saving Data" turns while each presence record is saved)
 * is let pass, one that stays is reported.
 */
async function atRest(session, options) {
  let report;
  try {
    await waitFor(async () => {
      report = await restlessness(session, options);
      return report.animations.length === 0 && !report.frameLoop;
    }, 'the page to rest', 10000);
  } catch {
    // `report` says what kept it busy
  }
  return report;
}

/** Waits until the page has shown what it loads: no loading list, overlay or spinner left. */
function loaded(session) {
  return waitFor(
    () => session.execute(`return !document.querySelector('[data-placeholder], [data-loading], .spinner')`),
    'the page to load',
  );
}

const blocker = (session, running) =>
  session.executeAsync(
    `const [running, done] = arguments;
     Promise.all(['pac_server_running', 'mitm_server_running'].map((e) => window.__native.emit(e, running))).then(() => done(true), (e) => done(String(e)));`,
    [running],
  );

describe('pages at rest', () => {
  let cloud;
  let app;

  before(async () => {
    ({ cloud, app } = await startSignedIn({ at: '13:00' }));
    await app.session.execute(WATCH_FRAMES);
  });

  after(() => endDemo({ cloud, app }));

  // [what, how a user gets there (from the page before), what must show]
  const PAGES = [
    ['the dashboard', ({ session }) => goTo(session, '/main', 'dashboard'), '[data-page="dashboard"]'],
    ['the lobby with a session live now', (a) => openLobby(a), '[data-live-heading] [data-pulse]'],
    ['the lobby calendar', ({ session }) => session.click('[data-action="calendar"]'), '[data-view="calendar"]'],
    [
      'the leaderboard',
      async ({ session }) => {
        await session.click('[data-action="list"]');
        await goTo(session, '/ranking', 'ranking');
      },
      '[data-page="ranking"]',
    ],
    ['the achievements', ({ session }) => goTo(session, '/achievement', 'achievement'), '[data-tab="badges"]'],
    ['the account page', ({ session }) => goTo(session, '/account', 'account'), '[data-page="account"]'],
    ['the developer settings', ({ session }) => goTo(session, '/developer', 'developer'), '[data-page="developer"]'],
    [
      'the title bar while the site blocker runs in part (its shield pulses)',
      async ({ session }) => {
        await goTo(session, '/main', 'dashboard');
        assert.equal(await blocker(session, true), true);
      },
      '[data-network-indicator][data-state="partial"] [data-shield].pulse',
    ],
  ];

  for (const [what, show, shown] of PAGES) {
    test(`${what}: nothing redraws without end`, async () => {
      const { session } = app;
      await show(app);
      await session.waitForSelector(shown);
      await loaded(session);
      assert.ok(await session.execute('return !!window.__restWatch'), 'the window was not reloaded');
      assert.deepEqual(await atRest(session), { animations: [], frameLoop: false });
    });
  }

  test('the focus session page and the mini window: nothing redraws without end', async () => {
    const { session } = app;
    assert.equal(await blocker(session, false), true);
    await joinToAttack(app, LIVE_SESSION);
    await loaded(session);
    // The session page's face detector runs on every animation frame by design: only its
    // animations are looked at.
    assert.deepEqual(await atRest(session, { frames: false }), { animations: [] });
    await openMini(app);
    await session.execute(WATCH_FRAMES);
    await loaded(session);
    assert.deepEqual(await atRest(session), { animations: [], frameLoop: false });
  });
});
