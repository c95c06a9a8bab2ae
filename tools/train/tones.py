#!/usr/bin/python3
"""Steady tones for the harmonic fine-tunes, made here from a fixed seed.

Each clip is a stretch of silence (so the stage rests and the model starts from its
zero state) followed by a steady sine: about a third at 220 Hz, the rest between 80 Hz
and 1.6 kHz; levels spread over -48 to -12 dB RMS in model units, a third of them at
one of the levels the harmonic check plays (-42, -30, -24, -18). Writes, at 48 kHz:
  tones_48k.f32       the clips one after another
  tones_info.npy      per clip: sample where the tone starts, its length, frequency, RMS in dB
The targets are rendered from it like any other material (tones_TYPE_DRIVE_RATE.f32).
"""
import argparse
import os

import numpy as np

RATE = 48000
GAP = 0.3
TONE = 0.7
CHECK_LEVELS = (-42.0, -30.0, -24.0, -18.0)


def make_tones(seed=5005, clips=240):
    rng = np.random.default_rng(seed)
    parts, info = [], []
    total = 0
    for _ in range(clips):
        f = 220.0 if rng.random() < 0.35 else float(np.exp(rng.uniform(np.log(80), np.log(1600))))
        level = float(rng.choice(CHECK_LEVELS)) if rng.random() < 0.35 else float(rng.uniform(-48, -12))
        gap = np.zeros(int(GAP * RATE))
        n = int(TONE * RATE)
        tone = 10 ** (level / 20) * np.sqrt(2) * np.sin(2 * np.pi * f * np.arange(n) / RATE)
        ramp = int(0.01 * RATE)
        tone[:ramp] *= 0.5 - 0.5 * np.cos(np.linspace(0, np.pi, ramp))
        tone[-ramp:] *= 0.5 + 0.5 * np.cos(np.linspace(0, np.pi, ramp))
        parts += [gap, tone]
        total += len(gap)
        info.append((total, n, f, level))
        total += n
    parts.append(np.zeros(int(GAP * RATE)))
    return np.concatenate(parts).astype(np.float32), np.array(info, dtype=np.float64)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--out", required=True)
    args = ap.parse_args()
    x, info = make_tones()
    x.astype("<f4").tofile(os.path.join(args.out, "tones_48k.f32"))
    np.save(os.path.join(args.out, "tones_info.npy"), info)
    print(f"tones: {len(info)} clips, {len(x) / RATE:.1f} s")


if __name__ == "__main__":
    main()
