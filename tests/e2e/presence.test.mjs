// The attack phase of the real session page, which runs for the whole session: the camera is opened
// at the hidden video's size, and the page's own detector reads the pictures of that hidden video
// (which the web view never paints): a face put into it fills the timeline's slots with 100, a
// picture without one with 0. The sounds of the plan and the breathing exercise hold no media
// pipeline in it.
import assert from 'node:assert/strict';
import { existsSync, readdirSync, readFileSync } from 'node:fs';
import { after, before, describe, test } from 'node:test';

import { childrenOf, waitFor } from './lib/app.mjs';
import { endDemo, startSignedIn } from './lib/demo.mjs';
import { joinToAttack } from './lib/session.mjs';

const SESSION = 3; // "Design Review Focus": live from 12:50 for 90 minutes
// A public-domain picture with a face (Debian python3-skimage).
const ASTRONAUT = '/usr/lib/python3/dist-packages/skimage/data/astronaut.png';

// Gives the hidden video a picture source of the test's own: a canvas stream showing the
// astronaut's face (cropped to the 320 x 240 picture) or a blank picture; `__picture(face)` switches.
const SHOW_PICTURE = `
  const [dataUrl, done] = arguments;
  const picture = new Image();
  picture.src = dataUrl;
  picture.decode().then(() => {
    const canvas = document.createElement('canvas');
    canvas.width = 320; canvas.height = 240;
    const context = canvas.getContext('2d');
    let face = false;
    const paint = () => {
      context.fillStyle = '#ffffff';
      context.fillRect(0, 0, 320, 240);
      if (face) context.drawImage(picture, 96, 0, 320, 240, 0, 0, 320, 240);
    };
    setInterval(paint, 33);
    window.__picture = (on) => { face = on; paint(); };
    paint();
    const video = document.querySelector('[data-test="presence-video"]');
    video.srcObject = canvas.captureStream(30);
    return video.play();
  }).then(() => done(true), (e) => done(String(e && e.message || e)));`;

describe('the attack phase', () => {
  let cloud;
  let app;
  let participation;

  const presences = async () => {
    const answer = await app.session.invoke('plugin:store|get', { path: 'store.json', key: 'presences' });
    assert.equal(answer.ok, true, JSON.stringify(answer));
    const records = answer.value.exists ? answer.value.value : [];
    return (Array.isArray(records) ? records : []).find((r) => Number(r.pSessionId) === participation) ?? { presence: [] };
  };
  const lastRecorded = (slots) => slots.findLastIndex((v) => v !== null);
  // The first slot recorded after `from` that holds `value`.
  const slotAfter = (from, value, what) =>
    waitFor(async () => {
      const { presence } = await presences();
      const at = presence.findIndex((v, i) => i > from && v === value);
      return at >= 0 ? at : false;
    }, what, 40000);

  before(async () => {
    assert.ok(existsSync(ASTRONAUT), `${ASTRONAUT} is missing (apt-get install python3-skimage)`);
    ({ cloud, app } = await startSignedIn({ at: '13:00' }));
    await joinToAttack(app, SESSION);
    participation = await waitFor(async () => {
      const { value } = await app.session.invoke('plugin:store|get', { path: 'store.json', key: 'presences' });
      const records = value.exists && Array.isArray(value.value) ? value.value : [];
      return records.length ? Number(records.at(-1).pSessionId) : false;
    }, 'the presence record of the participation');
  });
  after(() => endDemo({ cloud, app }));

  test('no sound of the plan or the breathing exercise keeps its media pipeline', async () => {
    // Each loaded sound runs a GStreamer pipeline in the web process, with a WAV parser thread.
    const parsers = () =>
      app.appPids().flatMap(childrenOf).flatMap((pid) => {
        try {
          return readdirSync(`/proc/${pid}/task`).map((tid) => readFileSync(`/proc/${pid}/task/${tid}/comm`, 'utf8').trim()).filter((name) => name.startsWith('wavparse'));
        } catch {
          return [];
        }
      });
    // A step sound playing when the exercise was skipped is let go when it ends.
    await waitFor(() => parsers().length === 0, `no sound pipelines (left: ${parsers().join(', ')})`, 15000);
  });

  test('the camera picture is the hidden video size; a face in it fills slots with 100, a blank picture with 0', async () => {
    const { session } = app;
    const size = await waitFor(
      () => session.execute(`const v = document.querySelector('[data-test="presence-video"]'); return v && v.videoWidth ? [v.videoWidth, v.videoHeight] : false`),
      'the camera picture',
    );
    assert.deepEqual(size, [320, 240]);

    const dataUrl = `data:image/png;base64,${readFileSync(ASTRONAUT).toString('base64')}`;
    assert.equal(await session.executeAsync(SHOW_PICTURE, [dataUrl]), true);
    const blank = await slotAfter(lastRecorded((await presences()).presence), 0, 'a slot of 0 from the blank picture');

    await session.execute('window.__picture(true)');
    const face = await slotAfter(blank, 100, 'a slot of 100 from the face');

    await session.execute('window.__picture(false)');
    await slotAfter(face, 0, 'a slot of 0 once the face is gone');
  });
});
