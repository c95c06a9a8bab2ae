#!/usr/bin/python3
"""Picks, among the snapshots of a harmonic fine-tune (step_N.pt), the one whose harmonics lie
closest to the reference stage's at the levels the harmonic check plays, out of those whose
held-out error stays within a margin of the run's best, whose small-signal gain stays within
0.4 dB of the stage's and whose loudness stays within 0.25 dB of the model it started from.
With --choose error, the one with the lowest held-out error among those that pass instead.
Each snapshot runs through the plug-in's own model code (quenvara2-model-run). Writes the
choice as picked.pt beside the snapshots.
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile

import numpy as np
import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harmonics  # noqa: E402
from pick_snapshot import exported_snapshots, snapshot_candidates  # noqa: E402

torch.set_num_threads(1)


def run_model(runner, model_path, signals):
    with tempfile.TemporaryDirectory() as tmp:
        args = [runner, model_path]
        for i, s in enumerate(signals):
            s.astype("<f4").tofile(f"{tmp}/in{i}.f32")
            args += [f"{tmp}/in{i}.f32", f"{tmp}/out{i}.f32"]
        text = subprocess.run(args, check=True, capture_output=True, text=True).stdout
        cells = [float(line.split()[-1]) for line in text.splitlines() if line.startswith("largest_cell")]
        return [np.fromfile(f"{tmp}/out{i}.f32", dtype="<f4").astype(np.float64) for i in range(len(signals))], max(cells)


def small_signal_inputs(rate):
    n = int(0.25 * rate)
    return [(10 ** (-40 / 20) * np.sqrt(2) * 0.2344 * np.sin(2 * np.pi * f * np.arange(n) / rate)).astype(np.float32)
            for f in (100.0, 1000.0, 5000.0)]


def lock_in(s, f, rate):
    i = np.arange(len(s) // 2, len(s))
    return 2 * abs(np.mean(s[i] * np.exp(-2j * np.pi * f * i / rate)))


def reference_small_signal(renderer, valve, drive, rate):
    out = []
    with tempfile.TemporaryDirectory() as tmp:
        for x in small_signal_inputs(rate):
            x.tofile(tmp + "/in.f32")
            subprocess.run([renderer, "--type", valve, "--drive", drive, "--rate", str(rate),
                            "--in", tmp + "/in.f32", "--out", tmp + "/out.f32"], check=True)
            out.append(np.fromfile(tmp + "/out.f32", dtype="<f4").astype(np.float64))
    return out


def assess(model_path, args, calib, ref_small, start_rms):
    r = harmonics.measure(args.type, args.drive, args.rate, args.renderer, model_path=model_path, runner=args.runner)
    ys, cell = run_model(args.runner, model_path, small_signal_inputs(args.rate) + [calib])
    gains = [20 * np.log10(lock_in(y, f, args.rate) / lock_in(t, f, args.rate))
             for y, t, f in zip(ys[:3], ref_small, (100.0, 1000.0, 5000.0))]
    rms = np.sqrt(np.mean(ys[3] ** 2))
    loud = 0.0 if start_rms is None else 20 * np.log10(rms / start_rms)
    return r, max(abs(g) for g in gains), loud, rms, cell


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--run", required=True)
    ap.add_argument("--start", required=True, help="the model file the fine-tune started from")
    ap.add_argument("--type", required=True)
    ap.add_argument("--drive", required=True)
    ap.add_argument("--rate", type=int, required=True)
    ap.add_argument("--renderer", required=True)
    ap.add_argument("--runner", required=True)
    ap.add_argument("--calib", required=True, help="calibration material at the model's rate")
    ap.add_argument("--margin", type=float, default=1.25, help="held-out error allowed, times the run's best")
    ap.add_argument("--safety-db", type=float, default=0.5, help="harmonics must be this far inside their bounds")
    ap.add_argument("--choose", choices=["harmonics", "error"], default="harmonics",
                    help="among the snapshots that pass: the closest harmonics, or the lowest held-out error")
    args = ap.parse_args()

    val, candidates = snapshot_candidates(args.run, args.margin)
    calib = np.fromfile(args.calib, dtype="<f4")
    ref_small = reference_small_signal(args.renderer, args.type, args.drive, args.rate)
    r0, g0, _, start_rms, c0 = assess(args.start, args, calib, ref_small, None)
    print(f"start: held-out {val.get(0, float('nan')):.5f} harmonic excess {r0['worst_excess']:+.2f} dB "
          f"score {r0['score']:.2f} gain error {g0:.2f} dB cell {c0:.1f}", flush=True)
    chosen = None
    for step, path in exported_snapshots(args.run, candidates):
        r, g, loud, _, cell = assess(path, args, calib, ref_small, start_rms)
        ok = r["worst_excess"] <= -args.safety_db and g < 0.4 and abs(loud) < 0.25 and cell < 100
        print(f"step {step}: held-out {val[step]:.5f} harmonic excess {r['worst_excess']:+.2f} dB "
              f"score {r['score']:.2f} gain error {g:.2f} dB loudness {loud:+.2f} dB cell {cell:.1f}"
              f"{' ok' if ok else ''}", flush=True)
        key = (0 if ok else 1, (r["score"] if args.choose == "harmonics" else val[step]) if ok else r["worst_excess"])
        if chosen is None or key < chosen[0]:
            chosen = (key, step)
    shutil.copy(os.path.join(args.run, f"step_{chosen[1]}.pt"), os.path.join(args.run, "picked.pt"))
    print(f"picked step {chosen[1]} ({'passes' if chosen[0][0] == 0 else 'does not pass'})")


if __name__ == "__main__":
    main()
