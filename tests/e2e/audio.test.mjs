// Downloaded music end to end: the pages ask the shell where downloaded tracks lie
// (plugin:path|audio_dir) and play them through the asset scheme, with the whole path encoded as
// one segment exactly as the pages' assetUrl() builds it; the pages' own sounds play from the
// page scheme. Real <audio> elements load, measure and seek them (WebKitGTK's player reads these
// schemes through the app's GStreamer source). Files outside the allowed folders never load.
import assert from 'node:assert/strict';
import { cpSync, mkdirSync, symlinkSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { fixturePages, startApp } from './lib/app.mjs';

// A 16-bit mono PCM WAV of `seconds` of a 440 Hz tone.
function toneWav(seconds, rate = 8000) {
  const samples = Math.round(seconds * rate);
  const wav = Buffer.alloc(44 + samples * 2);
  wav.write('RIFF', 0);
  wav.writeUInt32LE(36 + samples * 2, 4);
  wav.write('WAVEfmt ', 8);
  wav.writeUInt32LE(16, 16);
  wav.writeUInt16LE(1, 20);
  wav.writeUInt16LE(1, 22);
  wav.writeUInt32LE(rate, 24);
  wav.writeUInt32LE(rate * 2, 28);
  wav.writeUInt16LE(2, 32);
  wav.writeUInt16LE(16, 34);
  wav.write('data', 36);
  wav.writeUInt32LE(samples * 2, 40);
  for (let i = 0; i < samples; i++) wav.writeInt16LE(Math.round(Math.sin((2 * Math.PI * 440 * i) / rate) * 8000), 44 + i * 2);
  return wav;
}

// What the pages do (web/src/native/asset.ts): the whole absolute path as one encoded segment.
const assetUrl = (p) => `asset://localhost/${encodeURIComponent(p)}`;

// Loads `url` into an <audio> element in the current page: {duration, seeked} once its metadata
// is in and a seek to the middle finished, or {error} when the element gives up.
const loadAudio = (session, url) =>
  session.executeAsync(
    `const [url, done] = arguments;
     const audio = new Audio();
     audio.preload = 'auto';
     audio.muted = true;
     const timer = setTimeout(() => done({ error: 'timeout', state: audio.readyState }), 15000);
     audio.addEventListener('error', () => {
       clearTimeout(timer);
       done({ error: audio.error ? audio.error.code : 'unknown' });
     });
     audio.addEventListener('loadedmetadata', () => {
       const duration = audio.duration;
       audio.addEventListener('seeked', () => {
         clearTimeout(timer);
         done({ duration, seeked: audio.currentTime });
       }, { once: true });
       audio.currentTime = duration / 2;
     }, { once: true });
     audio.src = url;
     audio.load();`,
    [url],
  );

// fetch() in the current page: {status, type, length, range} or {failed}.
const pageFetch = (session, url, headers = {}) =>
  session.executeAsync(
    `const [url, headers, done] = arguments;
     fetch(url, { headers }).then(
       async (r) => done({
         status: r.status,
         type: r.headers.get('content-type'),
         range: r.headers.get('content-range'),
         length: (await r.arrayBuffer()).byteLength,
       }),
       (e) => done({ failed: String(e) }));`,
    [url, headers],
  );

describe('downloaded tracks play from the audio folder', () => {
  let app;
  let session;
  let audioDir;
  const track = toneWav(2);

  before(async () => {
    const pagesOf = (home) => path.join(home.env.HOME, 'pages');
    app = await startApp({
      prepare(home) {
        // The fixture pages with a sound of their own, as the real pages have /sounds/*.wav.
        const pages = pagesOf(home);
        cpSync(fixturePages, pages, { recursive: true });
        mkdirSync(path.join(pages, 'sounds'));
        writeFileSync(path.join(pages, 'sounds', 'bell.wav'), toneWav(0.5));
        const audio = path.join(home.dataDir, 'audio');
        mkdirSync(audio, { recursive: true });
        mkdirSync(path.join(home.dataDir, 'certificates'), { recursive: true });
        writeFileSync(path.join(audio, 'Focus Rain #1.wav'), track);
        writeFileSync(path.join(home.env.HOME, 'outside.wav'), track);
        writeFileSync(path.join(home.dataDir, 'certificates', 'tone.wav'), track);
        writeFileSync(path.join(home.dataDir, 'oauth_client_secret'), 'secret', { mode: 0o600 });
        symlinkSync(path.join(home.env.HOME, 'outside.wav'), path.join(audio, 'linked-out.wav'));
      },
      env: (home) => ({ TARNWELL_WEB_ROOT: pagesOf(home) }),
    });
    session = app.session;
    await session.waitForPage('updater');
    await session.waitForPage('main');
    audioDir = path.join(app.home.dataDir, 'audio');
  });

  after(async () => {
    if (app) await app.close();
  });

  test('main learns the folder download_track writes to; other windows may not ask', async () => {
    await session.useWindow('main');
    assert.deepEqual(await session.invoke('plugin:path|audio_dir', {}), { ok: true, value: audioDir });
    await session.useWindow('updater');
    assert.deepEqual(await session.invoke('plugin:path|audio_dir', {}), {
      ok: false,
      error: 'path.audio_dir not allowed on window "updater"',
      isError: true,
    });
  });

  test('an audio element loads, measures and seeks a track of the folder', async () => {
    await session.useWindow('main');
    const url = assetUrl(`${audioDir}/Focus Rain #1.wav`);
    const played = await loadAudio(session, url);
    assert.equal(played.error, undefined, JSON.stringify(played));
    assert.ok(Math.abs(played.duration - 2) < 0.05, `duration ${played.duration}`);
    assert.ok(Math.abs(played.seeked - 1) < 0.1, `seeked to ${played.seeked}`);

    const whole = await pageFetch(session, url);
    assert.deepEqual(whole, { status: 200, type: 'audio/wav', range: null, length: track.length });
    const part = await pageFetch(session, url, { Range: 'bytes=44-1043' });
    assert.deepEqual(part, { status: 206, type: 'audio/wav', range: `bytes 44-1043/${track.length}`, length: 1000 });
  });

  test('the pages\' own sounds play from the page scheme', async () => {
    await session.useWindow('main');
    for (const url of ['/sounds/bell.wav', 'app://localhost/sounds/bell.wav']) {
      const played = await loadAudio(session, url);
      assert.equal(played.error, undefined, `${url}: ${JSON.stringify(played)}`);
      assert.ok(Math.abs(played.duration - 0.5) < 0.05, `${url}: duration ${played.duration}`);
    }
    for (const url of ['/sounds/missing.wav', '/sounds/..%2f..%2foutside.wav', '/lobby']) {
      const played = await loadAudio(session, url);
      assert.notEqual(played.error, undefined, `${url}: ${JSON.stringify(played)}`);
    }
  });

  test('files outside the allowed folders do not load, whatever the spelling', async () => {
    await session.useWindow('main');
    const { dataDir, env } = app.home;
    for (const file of [
      path.join(env.HOME, 'outside.wav'),
      path.join(audioDir, 'linked-out.wav'),
      path.join(dataDir, 'certificates', 'tone.wav'),
      path.join(dataDir, 'oauth_client_secret'),
      `${audioDir}/../../../../outside.wav`,
      `${audioDir}/missing.wav`,
    ]) {
      const url = assetUrl(file);
      const fetched = await pageFetch(session, url);
      assert.equal(fetched.status, 404, file);
      assert.equal(fetched.length, 'Not Found'.length, file);
      const played = await loadAudio(session, url);
      assert.notEqual(played.error, undefined, `${file}: ${JSON.stringify(played)}`);
      assert.equal(played.duration, undefined, file);
    }
  });
});
