// The mini window's music tab only asks `main` to act: "play" there makes the audio owner, the
// `main` window, play a downloaded track through a real audio element, and the status `main`
// reports back is what mini shows; "pause" likewise.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { waitFor } from './lib/app.mjs';
import { endDemo, startSignedIn } from './lib/demo.mjs';
import { joinToAttack, openMini } from './lib/session.mjs';

const SESSION = 3; // "Design Review Focus": live from 12:50 for 90 minutes
const TRACK = 1; // "Rain on the Window", 12 s

// Records every media element the page starts, so that the test sees the player's own audio.
const WATCH_AUDIO = `
  if (!window.__started) {
    window.__started = [];
    const play = HTMLMediaElement.prototype.play;
    HTMLMediaElement.prototype.play = function (...args) {
      window.__started.push(this);
      return play.apply(this, args);
    };
  }`;
// The last started element: where it plays from and whether it runs.
const LAST_AUDIO = `
  const a = window.__started.at(-1);
  return a ? { src: a.src, paused: a.paused, time: a.currentTime, error: a.error && a.error.code, count: window.__started.length } : null;`;

describe('the mini music tab drives the player of main', () => {
  let cloud;
  let app;

  before(async () => {
    ({ cloud, app } = await startSignedIn({ at: '13:00' }));
    await joinToAttack(app, SESSION);
    await app.session.execute(WATCH_AUDIO);
    await openMini(app);
  });

  after(() => endDemo({ cloud, app }));

  test('play in mini makes main play the track and mini shows it; pause likewise', async () => {
    const { session } = app;
    await session.click('[data-test="mini-tab-music"]');
    // The track is downloaded from mini's list first (it then lies in the audio folder).
    await session.click('[data-test="mini-list"]');
    await session.click(`[data-test="mini-track-list"] [data-track="${TRACK}"] [data-test="mini-download"]`);
    await session.waitForSelector(`[data-test="mini-track-list"] [data-track="${TRACK}"] [data-test="mini-track-play"]`, 30000);
    await session.click('[data-test="mini-list"]');
    await session.waitForText('Rain on the Window', { css: '[data-test="mini-track-title"]' });
    assert.equal(await session.execute(`return document.querySelector('[data-test="mini-play"]').getAttribute('aria-label')`), 'Play');

    await session.click('[data-test="mini-play"]');
    await session.useWindow('main');
    const first = await waitFor(async () => {
      const a = await session.execute(LAST_AUDIO);
      return a && !a.paused && a.time > 0 ? a : false;
    }, 'an audio element playing in main');
    assert.equal(first.error, null);
    assert.ok(decodeURIComponent(first.src).endsWith('/audio/rain-on-the-window.wav'), first.src);
    await waitFor(async () => (await session.execute(LAST_AUDIO)).time > first.time, 'the track to advance in main');
    assert.equal(await session.execute(`return document.querySelector('[data-test="play-pause"]').getAttribute('aria-label')`), 'Pause');

    await session.useWindow('mini');
    await waitFor(
      () => session.execute(`return document.querySelector('[data-test="mini-play"]').getAttribute('aria-label') === 'Pause'`),
      'mini to show the track playing',
    );
    await waitFor(async () => (await session.text('[data-test="mini-elapsed"]')) !== '0:00', 'the elapsed time in mini');
    assert.equal(await session.text('[data-test="mini-length"]'), '0:12');

    await session.click('[data-test="mini-play"]');
    await session.useWindow('main');
    const paused = await waitFor(async () => {
      const a = await session.execute(LAST_AUDIO);
      return a.paused ? a : false;
    }, 'the audio in main to pause');
    assert.equal(paused.count, first.count, 'no other element was started');
    assert.equal(await session.execute(`return document.querySelector('[data-test="play-pause"]').getAttribute('aria-label')`), 'Play');
    await session.useWindow('mini');
    await waitFor(
      () => session.execute(`return document.querySelector('[data-test="mini-play"]').getAttribute('aria-label') === 'Play'`),
      'mini to show the track paused',
    );
    const stopped = await session.text('[data-test="mini-elapsed"]');
    await session.useWindow('main');
    assert.equal((await session.execute(LAST_AUDIO)).time, paused.time, 'the paused track stays where it stopped');
    await session.useWindow('mini');
    assert.equal(await session.text('[data-test="mini-elapsed"]'), stopped);
  });
});
