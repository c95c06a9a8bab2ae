#!/usr/bin/python3
"""Harmonics of a model file against its reference stage, at the levels a track plays.

A 220 Hz sine at model input levels of -42, -30, -24 and -18 dBFS RMS (the default
drive applied to -30, -18, -12 and -6 dBFS), one second at the model's rate from the
zero state (the reference stage from its operating point); H2 to H5 in dB relative to
the fundamental, measured over the second half. The bounds: within 3 dB wherever the
stage's component lies above -45 dBc, H2 and H3 within 6 dB where it lies between
-45 and -65 dBc, anything quieter ignored.

  harmonics.py MODEL.json --type T --drive overdrive --rate 48000 --renderer valvesim-render
               [--runner quenvara2-model-run]     (default: the float64 forward pass)
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile

import numpy as np
import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from export import load_json_state  # noqa: E402
from train import ValveNet  # noqa: E402

torch.set_num_threads(1)

LEVELS_DB = (-42.0, -30.0, -24.0, -18.0)
HARMONICS = (2, 3, 4, 5)
F0 = 220.0
SECONDS = 1.0


def sine(level_db, rate):
    n = int(SECONDS * rate)
    return (10 ** (level_db / 20) * np.sqrt(2) * np.sin(2 * np.pi * F0 * np.arange(n) / rate)).astype(np.float32)


def amplitude_at(s, f, rate):
    """Hann-windowed lock-in amplitude at f over the second half."""
    half = np.asarray(s[len(s) // 2:], np.float64)
    i = np.arange(len(s) // 2, len(s))
    w = np.hanning(len(half))
    return 2 * abs(np.sum(w * half * np.exp(-2j * np.pi * f * i / rate))) / np.sum(w)


def dbc(y, rate):
    a1 = amplitude_at(y, F0, rate)
    return [20 * np.log10(amplitude_at(y, k * F0, rate) / a1 + 1e-30) for k in HARMONICS]


def bound_for(k, ref_db):
    """Allowed difference in dB for harmonic k where the stage's component is ref_db, or None."""
    if ref_db > -45:
        return 3.0
    if ref_db > -65 and k in (2, 3):
        return 6.0
    return None


_ref_cache = {}


def reference_outputs(renderer, valve, drive, rate):
    """The reference stage's output for the sine at each level."""
    key = (renderer, valve, drive, rate)
    if key not in _ref_cache:
        out = []
        with tempfile.TemporaryDirectory() as tmp:
            for level in LEVELS_DB:
                sine(level, rate).tofile(tmp + "/in.f32")
                subprocess.run([renderer, "--type", valve, "--drive", drive, "--rate", str(rate),
                                "--in", tmp + "/in.f32", "--out", tmp + "/out.f32"], check=True)
                out.append(np.fromfile(tmp + "/out.f32", dtype="<f4"))
        _ref_cache[key] = out
    return _ref_cache[key]


def reference(renderer, valve, drive, rate):
    return [dbc(y, rate) for y in reference_outputs(renderer, valve, drive, rate)]


def model_outputs_torch(state, rate):
    net = ValveNet().double()
    net.load_state_dict({k: v.double() for k, v in state.items()})
    net.eval()
    x = np.stack([sine(level, rate) for level in LEVELS_DB]).astype(np.float64)
    with torch.no_grad():
        y = net(torch.from_numpy(x)[:, :, None])[0][:, :, 0].numpy()
    return list(y)


def model_outputs_runner(runner, model_path, rate):
    with tempfile.TemporaryDirectory() as tmp:
        args = [runner, model_path]
        for i, level in enumerate(LEVELS_DB):
            sine(level, rate).tofile(f"{tmp}/in{i}.f32")
            args += [f"{tmp}/in{i}.f32", f"{tmp}/out{i}.f32"]
        subprocess.run(args, check=True, capture_output=True)
        return [np.fromfile(f"{tmp}/out{i}.f32", dtype="<f4") for i in range(len(LEVELS_DB))]


def measure(valve, drive, rate, renderer, state=None, model_path=None, runner=""):
    """Returns {'model': [[H2..H5] per level], 'ref': ..., 'worst_excess': dB beyond the bounds (<= 0 passes),
    'score': a smooth harmonic error for choosing snapshots}."""
    ref = reference(renderer, valve, drive, rate)
    if runner:
        ys = model_outputs_runner(runner, model_path, rate)
    else:
        ys = model_outputs_torch(state if state is not None else load_json_state(model_path), rate)
    model = [dbc(y, rate) for y in ys]
    excess, score = -1e9, 0.0
    for lm, lr in zip(model, ref):
        for k, m, r in zip(HARMONICS, lm, lr):
            b = bound_for(k, r)
            if b is not None:
                excess = max(excess, abs(m - r) - b)
                score += (abs(m - r) / b) ** 2
    return {"model": model, "ref": ref, "worst_excess": excess, "score": score}


def table(result):
    lines = []
    for level, lm, lr in zip(LEVELS_DB, result["model"], result["ref"]):
        cells = []
        for k, m, r in zip(HARMONICS, lm, lr):
            b = bound_for(k, r)
            flag = "" if b is None else ("!" if abs(m - r) > b else " ")
            cells.append(f"H{k} {m:6.1f} ({r:6.1f}){flag}")
        lines.append(f"  {level:5.0f} dBFS: " + "  ".join(cells))
    return "\n".join(lines)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("model")
    ap.add_argument("--type", required=True)
    ap.add_argument("--drive", required=True)
    ap.add_argument("--rate", type=int, required=True)
    ap.add_argument("--renderer", required=True)
    ap.add_argument("--runner", default="")
    ap.add_argument("--json-out", default="")
    ap.add_argument("--check", action="store_true", help="exit with 1 when a harmonic lies beyond its bound")
    args = ap.parse_args()
    r = measure(args.type, args.drive, args.rate, args.renderer, model_path=args.model, runner=args.runner)
    print(f"{os.path.basename(args.model)}: worst excess {r['worst_excess']:+.1f} dB "
          f"({'passes' if r['worst_excess'] <= 0 else 'FAILS'})")
    print(table(r))
    if args.json_out:
        with open(args.json_out, "w") as f:
            json.dump(r, f, indent=1)
    if args.check and r["worst_excess"] > 0:
        sys.exit(1)


if __name__ == "__main__":
    main()
