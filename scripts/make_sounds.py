#!/usr/bin/env python3
"""Writes the page sounds (short generated tones) into web/public/sounds/.

Each sound is a few notes of a sine tone with a soft fade, 16-bit mono at 22,050 Hz, so the
files stay small. Run from the repository root: python3 scripts/make_sounds.py
"""
import math
import os
import struct
import wave

RATE = 22050
OUT = os.path.join(os.path.dirname(__file__), '..', 'web', 'public', 'sounds')

# name -> notes (frequency in Hz, length in seconds)
SOUNDS = {
    'greeting.wav': [(523.25, 0.18), (659.25, 0.18), (783.99, 0.3)],
    'plan_greet.wav': [(440.0, 0.2), (554.37, 0.3)],
    'take_a_deep_breath.wav': [(392.0, 0.6)],
    'hold_it_for_4.wav': [(440.0, 0.4)],
    'exhale_gently.wav': [(349.23, 0.6)],
    'exercise_complete.wav': [(523.25, 0.15), (783.99, 0.3)],
    'celebrate_0_0.wav': [(392.0, 0.25), (440.0, 0.3)],
}
BASE = {'0_40': 392.0, '40_70': 440.0, '70_100': 523.25}
STEPS = {'1_3': 1, '2_3': 2, '3_3': 3}
for band, root in BASE.items():
    for column, count in STEPS.items():
        notes = [(root * (1.25 ** i), 0.16) for i in range(count)] + [(root * 2, 0.3)]
        SOUNDS[f'celebrate_{band}_{column}.wav'] = notes


def samples(notes):
    for freq, length in notes:
        n = int(RATE * length)
        fade = max(1, int(RATE * 0.02))
        for i in range(n):
            envelope = min(1.0, i / fade, (n - i) / fade)
            yield int(0.3 * 32767 * envelope * math.sin(2 * math.pi * freq * i / RATE))


def main():
    os.makedirs(OUT, exist_ok=True)
    for name, notes in SOUNDS.items():
        frames = b''.join(struct.pack('<h', s) for s in samples(notes))
        with wave.open(os.path.join(OUT, name), 'wb') as out:
            out.setnchannels(1)
            out.setsampwidth(2)
            out.setframerate(RATE)
            out.writeframes(frames)
    print(f'{len(SOUNDS)} sounds written to {os.path.normpath(OUT)}')


if __name__ == '__main__':
    main()
