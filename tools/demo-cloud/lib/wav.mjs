// Small generated audio tracks (soft chords with a slow swell), so the music library has
// playable files without shipping recordings.
const cache = new Map();

export function wavFor(track) {
  const key = `${track.filename}:${(track.tone || []).join(',')}:${track.seconds}`;
  if (cache.has(key)) return cache.get(key);
  const rate = 22050;
  const seconds = Math.max(1, Math.min(60, Number(track.seconds) || 10));
  const tones = (track.tone && track.tone.length ? track.tone : [220]).map(Number);
  const samples = rate * seconds;
  const buf = Buffer.alloc(44 + samples * 2);
  buf.write('RIFF', 0);
  buf.writeUInt32LE(36 + samples * 2, 4);
  buf.write('WAVE', 8);
  buf.write('fmt ', 12);
  buf.writeUInt32LE(16, 16);
  buf.writeUInt16LE(1, 20); // PCM
  buf.writeUInt16LE(1, 22); // mono
  buf.writeUInt32LE(rate, 24);
  buf.writeUInt32LE(rate * 2, 28);
  buf.writeUInt16LE(2, 32);
  buf.writeUInt16LE(16, 34);
  buf.write('data', 36);
  buf.writeUInt32LE(samples * 2, 40);
  for (let i = 0; i < samples; i++) {
    const t = i / rate;
    const fade = Math.min(1, t / 0.5, (seconds - t) / 0.5);
    const swell = 0.75 + 0.25 * Math.sin(2 * Math.PI * 0.2 * t);
    let v = 0;
    for (const f of tones) v += Math.sin(2 * Math.PI * f * t);
    v = (v / tones.length) * 0.3 * fade * swell;
    buf.writeInt16LE(Math.round(v * 32767), 44 + i * 2);
  }
  cache.set(key, buf);
  return buf;
}
