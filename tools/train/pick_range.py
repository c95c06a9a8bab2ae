#!/usr/bin/python3
"""Picks, among the snapshots of a fit over the whole range of levels (fit_range.py), the
one with the lowest held-out error of those that pass every check of the model quality
test with a margin, each run through the plug-in's own model code (quenvara2-model-run):
  - the output level table (without the mean, as the DC blocker after the model leaves it):
    within --level-db of the stage's up to +10 dB model-input peak, no more than --above-db
    over it from +16 dB on (through the limit on the input);
  - the harmonics at the check's four levels, --safety-db inside their bounds;
  - the small-signal gain within 0.4 dB of the stage's; the loudness on the calibration
    material within 0.2 dB of the file the fit started from (or the range --loudness gives); the error on the test
    excerpt under its bound; the largest cell state on ordinary material under 150;
  - optionally (--tone-level) the level of the hosted level test's tone, 220 Hz at -18 dBFS RMS
    times the default drive, against the starting file's: the level compensation was set
    for the files as they were, and the hosted test holds every setting within 1 dB.
Writes the choice as picked.pt beside the snapshots and prints one line per snapshot.
"""
import argparse
import os
import sys

import numpy as np
import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bank import limit_model_input  # noqa: E402
from fit_range import HELD_DB, MATCHED_DB, hosted_tone, level_sine, settled_rms_db, stage_level_table  # noqa: E402
from pick_harmonic import assess, reference_small_signal, run_model  # noqa: E402
from pick_snapshot import exported_snapshots, held_out_errors  # noqa: E402

torch.set_num_threads(1)

# The test's bounds on the error-to-signal ratio on its excerpt.
EXCERPT_BOUND = {"light": 0.01, "overdrive": 0.03}


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    for name in ("--run", "--start", "--type", "--drive", "--renderer", "--runner", "--calib", "--excerpt",
                 "--excerpt-target"):
        ap.add_argument(name, required=True)
    ap.add_argument("--rate", type=int, required=True)
    ap.add_argument("--level-db", type=float, default=0.8)
    ap.add_argument("--above-db", type=float, default=2.5)
    ap.add_argument("--safety-db", type=float, default=0.3)
    ap.add_argument("--every", type=int, default=1, help="judge every n-th snapshot only")
    ap.add_argument("--loudness", type=float, nargs=2, default=(-0.2, 0.2), metavar=("LOW", "HIGH"),
                    help="dB the calibration material may come out against the starting file")
    ap.add_argument("--tone-level", type=float, nargs=2, default=None, metavar=("LOW", "HIGH"),
                    help="dB the hosted level test's tone may come out against the starting file")
    args = ap.parse_args()

    errors = held_out_errors(args.run)
    steps = sorted(s for s in errors if s > 0 and os.path.exists(os.path.join(args.run, f"step_{s}.pt")))[::-1]
    steps = steps[::args.every]
    calib = np.fromfile(args.calib, dtype="<f4")
    excerpt = np.fromfile(args.excerpt, dtype="<f4")
    excerpt_target = np.fromfile(args.excerpt_target, dtype="<f4").astype(np.float64)
    ref_small = reference_small_signal(args.renderer, args.type, args.drive, args.rate)
    stage_table = stage_level_table(args.renderer, args.type, args.drive, args.rate)
    tones = [limit_model_input(level_sine(p, args.rate)).astype(np.float32) for p in MATCHED_DB + HELD_DB]
    _, _, _, start_rms, _ = assess(args.start, args, calib, ref_small, None)
    matched = len(MATCHED_DB) - 1          # up to +10 dB; +16 on is held under the stage
    # Two seconds at +40 dB through the limit, then a -18 dB tone: its level over the second
    # half of its second must be the one it has from the zero state.
    plain = level_sine(-18.0, args.rate).astype(np.float32)
    loud_burst = limit_model_input(level_sine(40.0, args.rate, 2.0)).astype(np.float32)
    recovery = [np.concatenate([loud_burst, plain]), plain]
    hosted = hosted_tone(args.rate)
    start_tone = settled_rms_db(run_model(args.runner, args.start, [hosted])[0][0])
    chosen = None
    for step, path in exported_snapshots(args.run, steps):
        r, gain, loud, _, cell = assess(path, args, calib, ref_small, start_rms)
        ys, _ = run_model(args.runner, path, tones + recovery + [hosted])
        table = np.array([settled_rms_db(y) for y in ys[:len(tones)]]) - stage_table
        burst, plain, tone_out = ys[len(tones):]
        tone = settled_rms_db(tone_out) - start_tone
        after = settled_rms_db(burst[-len(plain):]) - settled_rms_db(plain)
        (excerpt_out,), cell2 = run_model(args.runner, path, [excerpt])
        excerpt_esr = float(np.sum((excerpt_out - excerpt_target) ** 2) / np.sum(excerpt_target ** 2))
        cell = max(cell, cell2)
        ok = (np.all(np.abs(table[:matched]) <= args.level_db) and np.all(table[matched:] <= args.above_db)
              and abs(after) < 0.3
              and r["worst_excess"] <= -args.safety_db and gain < 0.4 and args.loudness[0] <= loud <= args.loudness[1]
              and excerpt_esr < 0.8 * EXCERPT_BOUND[args.drive] and cell < 150
              and (args.tone_level is None or args.tone_level[0] <= tone <= args.tone_level[1]))
        print(f"step {step}: held-out {errors[step]:.5f} excerpt {excerpt_esr:.4f} levels "
              + " ".join(f"{e:+.1f}" for e in table)
              + f" after a burst {after:+.2f} dB harmonic excess {r['worst_excess']:+.2f} dB gain {gain:.2f} dB loudness {loud:+.2f} dB "
                f"hosted tone {tone:+.2f} dB "
                f"cell {cell:.0f}{' ok' if ok else ''}", flush=True)
        key = (0, errors[step]) if ok else (1, float(np.max(np.abs(table[:matched]))))
        if chosen is None or key < chosen[0]:
            chosen = (key, step)
    if chosen is None:
        print("no snapshot")
        sys.exit(1)
    torch.save(torch.load(os.path.join(args.run, f"step_{chosen[1]}.pt")), os.path.join(args.run, "picked.pt"))
    print(f"picked step {chosen[1]} ({'passes' if chosen[0][0] == 0 else 'does not pass'})")


if __name__ == "__main__":
    main()
