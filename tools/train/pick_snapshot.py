#!/usr/bin/python3
"""Picks, among the snapshots of a fine-tune (step_N.pt), the one whose small-signal gain at
100 Hz, 1 kHz and 5 kHz lies closest to the reference stage's, out of those whose held-out
error stays within a margin of the run's best. Writes it as picked.pt beside them."""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile

import numpy as np
import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from export import export  # noqa: E402
from train import ValveNet  # noqa: E402

torch.set_num_threads(1)


def amplitude_at(s, f, rate):
    """Lock-in amplitude over the second half (an offset or start-up drift does not count)."""
    i = np.arange(len(s) // 2, len(s))
    phase = 2 * np.pi * f * i / rate
    half = s[len(s) // 2:]
    return 2 * np.hypot(np.sum(half * np.cos(phase)), np.sum(half * np.sin(phase))) / len(half)


def gain_errors_db(net, renderer, valve, drive, rate):
    errors = []
    for f in (100.0, 1000.0, 5000.0):
        n = int(0.25 * rate)
        x = (10 ** (-40 / 20) * np.sqrt(2) * 0.2344 * np.sin(2 * np.pi * f * np.arange(n) / rate)).astype(np.float32)
        with tempfile.TemporaryDirectory() as tmp:
            x.tofile(tmp + "/in.f32")
            subprocess.run([renderer, "--type", valve, "--drive", drive, "--rate", str(rate),
                            "--in", tmp + "/in.f32", "--out", tmp + "/out.f32"], check=True)
            target = np.fromfile(tmp + "/out.f32", dtype="<f4").astype(np.float64)
        with torch.no_grad():
            y = net(torch.from_numpy(x)[None, :, None])[0][0, :, 0].numpy().astype(np.float64)
        errors.append(20 * np.log10(amplitude_at(y, f, rate) / amplitude_at(target, f, rate)))
    return errors


def held_out_errors(run):
    """Step -> held-out error, from a run's log."""
    errors = {}
    for line in open(os.path.join(run, "log.txt")):
        m = re.search(r"step (\d+) .*val_esr ([0-9.]+)", line)
        if m:
            errors[int(m.group(1))] = float(m.group(2))
    return errors


def exported_snapshots(run, steps):
    """Yields (step, path) with each step's snapshot exported as a model file at path
    (the same temporary path each time, valid until the next step)."""
    with tempfile.TemporaryDirectory() as tmp:
        path = f"{tmp}/step.json"
        for step in steps:
            export(torch.load(os.path.join(run, f"step_{step}.pt")), path)
            yield step, path


def snapshot_candidates(run, margin):
    """The held-out error of every step in a run's log, and the steps with a kept
    snapshot whose error is within margin times the run's best."""
    val = held_out_errors(run)
    best = min(val.values())
    candidates = [s for s, v in sorted(val.items())
                  if v <= margin * best and os.path.exists(os.path.join(run, f"step_{s}.pt"))]
    return val, candidates


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--run", required=True)
    ap.add_argument("--type", required=True)
    ap.add_argument("--drive", required=True)
    ap.add_argument("--rate", type=int, required=True)
    ap.add_argument("--renderer", required=True)
    ap.add_argument("--margin", type=float, default=1.25, help="held-out error allowed, times the run's best")
    args = ap.parse_args()

    val, candidates = snapshot_candidates(args.run, args.margin)
    chosen, chosen_error = None, None
    for step in candidates:
        net = ValveNet()
        net.load_state_dict(torch.load(os.path.join(args.run, f"step_{step}.pt")))
        worst = max(abs(e) for e in gain_errors_db(net, args.renderer, args.type, args.drive, args.rate))
        print(f"step {step}: held-out {val[step]:.5f}, worst small-signal gain error {worst:.2f} dB")
        if chosen is None or worst < chosen_error:
            chosen, chosen_error = step, worst
    shutil.copy(os.path.join(args.run, f"step_{chosen}.pt"), os.path.join(args.run, "picked.pt"))
    print(f"picked step {chosen} ({chosen_error:.2f} dB)")


if __name__ == "__main__":
    main()
