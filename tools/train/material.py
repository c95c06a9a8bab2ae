#!/usr/bin/python3
"""Training material for the valve models, made here from a fixed seed.

Writes raw float32 files (model units, i.e. after the drive gain) at 48 kHz:
  train_48k.f32     about three minutes, the training set
  heldout_48k.f32   about forty seconds, never trained on
  calib_48k.f32     thirty seconds of mixed material at -18 dBFS RMS times the default drive
  fixture_48k.f32   two seconds of held-out clips for the quality test
  loud_48k.f32      about two minutes of level steps, sines, plucks and music from -12 up to
                    +24 dB peak, beyond what the knobs give a full-scale track, before the
                    plug-in's limit on the model input (the fine-tunes apply it at their rate)
and rest points (clip starts after enough silence for every stage to settle) as .npy.
"""
import argparse
import os
import subprocess
import tempfile

import numpy as np
import scipy.signal as sig
import scipy.io.wavfile as wavfile

RATE = 48000
MAX_INPUT = 0.7889          # largest drive times full scale
DEFAULT_DRIVE = 0.2344
SETTLE_GAP = 0.45           # seconds of silence before each clip

SPEECH = [
    "The quick brown fox jumps over the lazy dog.",
    "Turn the drive up slowly and listen to the valve.",
    "One, two, three, four. Check, check, testing the microphone.",
    "She sells sea shells by the sea shore.",
    "A warm tone with a little grit on the top end.",
    "Please record the vocal again, a bit closer this time.",
    "How much wood would a woodchuck chuck?",
    "Seven silver swans swam silently seaward.",
]


def fade(x, ms=5.0):
    n = min(len(x) // 2, int(RATE * ms / 1000))
    if n > 0:
        ramp = 0.5 - 0.5 * np.cos(np.linspace(0, np.pi, n))
        x[:n] *= ramp
        x[-n:] *= ramp[::-1]
    return x


def log_sweep(rng, dur):
    t = np.arange(int(dur * RATE)) / RATE
    f0, f1 = rng.uniform(20, 60), rng.uniform(12000, 20000)
    k = np.log(f1 / f0)
    phase = 2 * np.pi * f0 * dur / k * (np.exp(t / dur * k) - 1)
    return np.sin(phase)


def stepped_sines(rng, dur):
    n = int(dur * RATE)
    out = np.zeros(n)
    step = int(rng.uniform(0.15, 0.5) * RATE)
    phase = 0.0
    for s in range(0, n, step):
        f = np.exp(rng.uniform(np.log(40), np.log(8000)))
        m = min(step, n - s)
        out[s:s + m] = np.sin(phase + 2 * np.pi * f * np.arange(m) / RATE)
        phase += 2 * np.pi * f * m / RATE
    ramp_db = np.linspace(rng.uniform(-24, 0), rng.uniform(-24, 0), n)
    return out * 10 ** (ramp_db / 20)


def pluck(rng, f, n, bright=0.5):
    period = RATE / f
    delay = int(period)
    burst = rng.standard_normal(delay)
    burst = sig.lfilter([1 - bright], [1, -bright], burst)
    x = np.zeros(n)
    x[:delay] = burst
    g = 0.996 ** (220.0 / f) if f > 220 else 0.997
    a = np.zeros(delay + 2)
    a[0] = 1
    a[delay] = -0.5 * g
    a[delay + 1] = -0.5 * g
    return sig.lfilter([1.0], a, x)


def plucked(rng, dur):
    n = int(dur * RATE)
    out = np.zeros(n)
    t = 0
    while t < n - RATE // 10:
        chord = rng.random() < 0.5
        root = np.exp(rng.uniform(np.log(82), np.log(440)))
        notes = [root * r for r in ([1, 1.26, 1.5, 2.0] if chord else [1])]
        length = int(rng.uniform(0.4, 1.5) * RATE)
        for i, f in enumerate(notes):
            offs = t + i * int(rng.uniform(0.005, 0.03) * RATE)
            if offs >= n:
                break
            m = min(length, n - offs)
            out[offs:offs + m] += pluck(rng, f, m, rng.uniform(0.2, 0.8))
        t += int(length * rng.uniform(0.5, 1.0))
    return out


def bass_line(rng, dur):
    n = int(dur * RATE)
    out = np.zeros(n)
    note = int(rng.uniform(0.12, 0.4) * RATE)
    phase = 0.0
    for s in range(0, n, note):
        f = np.exp(rng.uniform(np.log(41), np.log(165)))
        m = min(note, n - s)
        ph = phase + np.cumsum(np.full(m, f / RATE))
        saw = 2 * (ph % 1.0) - 1
        env = np.exp(-np.arange(m) / (RATE * rng.uniform(0.1, 0.5)))
        out[s:s + m] = saw * env
        phase = ph[-1]
    b, a = sig.butter(2, rng.uniform(400, 2500) / (RATE / 2))
    return sig.lfilter(b, a, out)


def drums(rng, dur):
    n = int(dur * RATE)
    out = np.zeros(n)
    beat = int(rng.uniform(0.1, 0.25) * RATE)
    for s in range(0, n, beat):
        kind = rng.integers(0, 4)
        m = min(int(0.4 * RATE), n - s)
        t = np.arange(m) / RATE
        if kind == 0:    # kick
            f = 50 + 120 * np.exp(-t / 0.03)
            hit = np.sin(2 * np.pi * np.cumsum(f) / RATE) * np.exp(-t / 0.15)
        elif kind == 1:  # snare
            hit = (0.6 * rng.standard_normal(m) * np.exp(-t / 0.06)
                   + np.sin(2 * np.pi * 190 * t) * np.exp(-t / 0.08))
        elif kind == 2:  # hat
            b, a = sig.butter(2, 6000 / (RATE / 2), 'high')
            hit = sig.lfilter(b, a, rng.standard_normal(m)) * np.exp(-t / 0.02)
        else:
            continue
        out[s:s + m] += hit * rng.uniform(0.3, 1.0)
    return out


def noise_bursts(rng, dur):
    n = int(dur * RATE)
    out = np.zeros(n)
    t = 0
    while t < n:
        m = min(int(rng.uniform(0.05, 0.5) * RATE), n - t)
        lo = np.exp(rng.uniform(np.log(30), np.log(4000)))
        hi = min(lo * np.exp(rng.uniform(0.5, 3.0)), 20000)
        b, a = sig.butter(2, [lo / (RATE / 2), hi / (RATE / 2)], 'band')
        burst = sig.lfilter(b, a, rng.standard_normal(m))
        out[t:t + m] = fade(burst, 3)
        t += m + int(rng.uniform(0.0, 0.2) * RATE)
    return out


def level_steps(rng, dur):
    n = int(dur * RATE)
    f = np.exp(rng.uniform(np.log(60), np.log(2000)))
    carrier = np.sin(2 * np.pi * f * np.arange(n) / RATE) if rng.random() < 0.6 else rng.standard_normal(n) * 0.3
    step = int(rng.uniform(0.1, 0.4) * RATE)
    levels = np.repeat(10 ** (rng.uniform(-30, 0, n // step + 1) / 20), step)[:n]
    return carrier * levels


_speech_cache = {}


def speech(rng, dur):
    text = SPEECH[rng.integers(0, len(SPEECH))]
    key = (text, int(rng.integers(0, 4)))
    if key not in _speech_cache:
        voice = ["en", "en-us", "en+f3", "en+m3"][key[1]]
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "s.wav")
            subprocess.run(["espeak-ng", "-v", voice, "-s", "150", "-w", path, text], check=True,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            sr, data = wavfile.read(path)
        data = data.astype(np.float64)
        g = np.gcd(sr, RATE)
        _speech_cache[key] = sig.resample_poly(data, RATE // g, sr // g)
    x = _speech_cache[key]
    n = int(dur * RATE)
    return np.pad(x, (0, max(0, n - len(x))))[:n]


KINDS = [log_sweep, stepped_sines, plucked, bass_line, drums, noise_bursts, level_steps, speech]


def clip_level(rng):
    """Peak level in model units, spread in dB from -60 dB to the largest input."""
    if rng.random() < 0.25:
        db = rng.uniform(-60, -36)
    else:
        db = rng.uniform(-36, 0)
    return MAX_INPUT * 10 ** (db / 20)


# Every clip is band-limited to 20 kHz: the targets are low-passed near the Nyquist
# frequency by the decimation after the stage, and a model would otherwise have to
# learn that filter edge on content that real material hardly carries.
BAND_LIMIT = sig.firwin(255, 20000, window=("kaiser", 10.0), fs=RATE)


def make_clip(rng, kind, dur):
    x = KINDS[kind](rng, dur)
    x = np.convolve(x, BAND_LIMIT, mode="same")
    x = x - np.mean(x)
    return fade(x / (np.max(np.abs(x)) + 1e-12))


def loud_level(rng):
    """Peak level in model units for the loud set: -12 to +24 dB, more of it above 0."""
    return 10 ** (rng.uniform(-12, 24) / 20) if rng.random() < 0.3 else 10 ** (rng.uniform(0, 24) / 20)


def make_set(seed, seconds, clip_range=(1.0, 3.0), by_rms=None, level=clip_level):
    rng = np.random.default_rng(seed)
    parts, rests = [], []
    total = 0
    kind_order = []
    while total < seconds * RATE:
        if not kind_order:
            kind_order = list(rng.permutation(len(KINDS)))
        kind = kind_order.pop()
        gap = np.zeros(int(SETTLE_GAP * RATE))
        clip = make_clip(rng, kind, rng.uniform(*clip_range))
        if by_rms is None:
            clip *= level(rng)
        else:
            clip *= by_rms / np.sqrt(np.mean(clip ** 2))
        parts.append(gap)
        total += len(gap)
        rests.append(total)
        parts.append(clip)
        total += len(clip)
    parts.append(np.zeros(int(SETTLE_GAP * RATE)))
    return np.concatenate(parts).astype(np.float32), np.array(rests, dtype=np.int64)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--out", required=True)
    ap.add_argument("--train-seconds", type=float, default=180)
    ap.add_argument("--heldout-seconds", type=float, default=40)
    ap.add_argument("--loud-seconds", type=float, default=120)
    ap.add_argument("--fixture-out", default="", help="also write the test excerpt as 16-bit samples here")
    args = ap.parse_args()
    os.makedirs(args.out, exist_ok=True)

    train, train_rests = make_set(1001, args.train_seconds)
    held, held_rests = make_set(2002, args.heldout_seconds)
    loud, loud_rests = make_set(6006, args.loud_seconds, level=loud_level)
    # Mixed material at -18 dBFS RMS at the plug-in's input, times the default drive.
    calib, _ = make_set(3003, 30, by_rms=10 ** (-18 / 20))
    calib *= DEFAULT_DRIVE
    # Fixture: short held-out clips of every kind, from rest, two seconds.
    rng = np.random.default_rng(4004)
    pieces = [np.zeros(int(0.1 * RATE))]
    for kind, level_db in zip([2, 4, 7, 5, 6, 0], [-14, -6, -24, -10, -3, -30]):
        pieces.append(make_clip(rng, kind, 0.3) * MAX_INPUT * 10 ** (level_db / 20))
    fixture = np.concatenate(pieces)
    fixture = np.pad(fixture, (0, max(0, 2 * RATE - len(fixture))))[:2 * RATE]
    # Stored with the tests as 16-bit samples (full scale 1.0); the float copy is the same values.
    fixture16 = np.round(np.clip(fixture, -1, 1) * 32767).astype("<i2")
    fixture = (fixture16.astype(np.float32) / np.float32(32767)).astype(np.float32)
    if args.fixture_out:
        fixture16.tofile(args.fixture_out)

    for name, data in [("train", train), ("heldout", held), ("calib", calib), ("fixture", fixture), ("loud", loud)]:
        data.astype("<f4").tofile(os.path.join(args.out, f"{name}_48k.f32"))
    np.save(os.path.join(args.out, "train_rests.npy"), train_rests)
    np.save(os.path.join(args.out, "heldout_rests.npy"), held_rests)
    np.save(os.path.join(args.out, "loud_rests.npy"), loud_rests)
    for name, data in [("train", train), ("heldout", held), ("calib", calib), ("fixture", fixture), ("loud", loud)]:
        print(f"{name}: {len(data) / RATE:.1f} s, peak {np.max(np.abs(data)):.3f}, "
              f"rms {20 * np.log10(np.sqrt(np.mean(data ** 2)) + 1e-12):.1f} dB")


if __name__ == "__main__":
    main()
