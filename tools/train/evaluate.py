#!/usr/bin/python3
"""Measures a model file against its reference stage.

Figures: error-to-signal ratio (no pre-emphasis) on the held-out set and on the
two-second test excerpt, both run from the zero state; loudness at the default knobs
for mixed material at -18 dBFS RMS (output RMS over input RMS, in dB); 2nd and 3rd
harmonic of a 220 Hz sine at -18 dBFS RMS relative to the fundamental; small-signal
gain error against the reference at 100 Hz, 1 kHz and 5 kHz.
"""
import argparse
import json
import os
import subprocess
import sys

import numpy as np
import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bank import COMPENSATION_DB, DEFAULT_DRIVE, DEFAULT_OUTPUT_GAIN  # noqa: E402
from export import load_json_state  # noqa: E402
from train import ValveNet, run_full, esr  # noqa: E402

torch.set_num_threads(1)


def f32(path):
    return np.fromfile(path, dtype="<f4").astype(np.float32)


def render(renderer, valve, drive, rate, signal48, work, name):
    """Reference output at rate for a 48 kHz model-unit signal; returns (input at rate, output)."""
    inp = os.path.join(work, name + "_in48.f32")
    signal48.astype("<f4").tofile(inp)
    out = os.path.join(work, f"{name}_{valve}_{drive}_{rate}.f32")
    cmd = [renderer, "--type", valve, "--drive", drive, "--rate", "48000", "--in", inp, "--out", out]
    if rate != 48000:
        high = os.path.join(work, name + f"_in{rate}.f32")
        cmd += ["--upsample-input", str(rate // 48000), "--input-out", high]
    subprocess.run(cmd, check=True)
    x = f32(inp) if rate == 48000 else f32(high)
    return x, f32(out)


def harmonics(y, rate, f0=220.0):
    y = y[len(y) // 2:]
    w = np.blackman(len(y))
    spec = np.abs(np.fft.rfft(y * w))
    freqs = np.fft.rfftfreq(len(y), 1 / rate)
    level = lambda f: np.max(spec[(freqs > f - 5) & (freqs < f + 5)])
    h1 = level(f0)
    return 20 * np.log10(level(2 * f0) / h1 + 1e-20), 20 * np.log10(level(3 * f0) / h1 + 1e-20)


def amplitude_at(s, f, rate):
    """Lock-in amplitude at f over the second half (offsets and slow drifts do not count)."""
    i = np.arange(len(s) // 2, len(s))
    return 2 * abs(np.mean(s[i] * np.exp(-2j * np.pi * f * i / rate)))


def evaluate(model_path, valve, drive, rate, data, renderer, work, runner=""):
    net = ValveNet()
    net.load_state_dict(load_json_state(model_path))
    net.eval()

    def run(x):
        """The model's output from the zero state: the plug-in's own code when a runner is given."""
        if not runner:
            return run_full(net, x)
        inp, out = os.path.join(work, "model_in.f32"), os.path.join(work, "model_out.f32")
        x.astype("<f4").tofile(inp)
        text = subprocess.run([runner, model_path, inp, out], check=True, capture_output=True, text=True).stdout
        run.largest_cell = max(getattr(run, "largest_cell", 0.0), float(text.split()[-1]))
        return f32(out)
    suffix = "48k" if rate == 48000 else "192k"
    result = {"file": os.path.basename(model_path), "type": valve, "drive": drive, "rate": rate}

    for set_name in ("heldout", "fixture"):
        x = f32(os.path.join(data, f"{set_name}_{suffix}.f32"))
        t = f32(os.path.join(data, f"{set_name}_{valve}_{drive}_{suffix}.f32"))
        n = min(len(x), len(t))
        result[f"esr_{set_name}"] = esr(run(x[:n]), t[:n])

    # The file as the plug-in reads it must play what the trainer's model plays. The
    # plug-in's sigmoid and tanh approximations leave a difference far below the model's
    # own error (up to about 4e-4 where forget gates sit near 1); a wrong gate order or
    # transpose in the export or the loader would give a ratio near 1.
    if runner:
        x = f32(os.path.join(data, f"fixture_{suffix}.f32"))
        ours, trainers = run(x), run_full(net, x)
        result["plugin_vs_trainer_esr"] = esr(ours, trainers)
        if result["plugin_vs_trainer_esr"] > 1e-3:
            raise RuntimeError(f"{model_path}: the plug-in's output differs from the trainer's "
                               f"(ESR {result['plugin_vs_trainer_esr']:.2e})")

    # A long session: the held-out set, a minute of silence, the held-out set again.
    x = f32(os.path.join(data, f"heldout_{suffix}.f32"))
    long_run = np.concatenate([x, np.zeros(60 * rate, np.float32), x])
    y = run(long_run)
    result["long_run_finite"] = bool(np.all(np.isfinite(y)))
    result["long_run_seconds"] = len(long_run) / rate
    if runner:
        result["largest_cell"] = run.largest_cell

    comp = 10 ** (COMPENSATION_DB[(valve, drive)] / 20)
    calib48 = f32(os.path.join(data, "calib_48k.f32"))
    x, ref = render(renderer, valve, drive, rate, calib48, work, "calib")
    y = run(x)
    plugin_in = x / DEFAULT_DRIVE
    result["loudness_db"] = 20 * np.log10(np.sqrt(np.mean((comp * DEFAULT_OUTPUT_GAIN * y) ** 2))
                                          / np.sqrt(np.mean(plugin_in ** 2)))
    result["loudness_ref_db"] = 20 * np.log10(np.sqrt(np.mean((comp * DEFAULT_OUTPUT_GAIN * ref) ** 2))
                                              / np.sqrt(np.mean(plugin_in ** 2)))

    t48 = np.arange(2 * 48000) / 48000
    sine = (10 ** (-18 / 20) * np.sqrt(2) * DEFAULT_DRIVE * np.sin(2 * np.pi * 220 * t48)).astype(np.float32)
    x, ref = render(renderer, valve, drive, rate, sine, work, "sine220")
    y = run(x)
    result["h2_db"], result["h3_db"] = harmonics(y, rate)
    result["h2_ref_db"], result["h3_ref_db"] = harmonics(ref, rate)

    for f in (100, 1000, 5000):
        small = (10 ** (-40 / 20) * np.sqrt(2) * DEFAULT_DRIVE * np.sin(2 * np.pi * f * t48[:48000])).astype(np.float32)
        x, ref = render(renderer, valve, drive, rate, small, work, f"small{f}")
        y = run(x)
        result[f"gain_err_{f}_db"] = 20 * np.log10(amplitude_at(y, f, rate) / amplitude_at(ref, f, rate))
    return result


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("model")
    ap.add_argument("--type", required=True)
    ap.add_argument("--drive", required=True)
    ap.add_argument("--rate", type=int, required=True)
    ap.add_argument("--data", default="/work/train-runs/data")
    ap.add_argument("--renderer", default="/work/train-runs/vsbuild/valvesim-render")
    ap.add_argument("--work", default="/work/train-runs/eval")
    ap.add_argument("--json-out", default="")
    ap.add_argument("--runner", default="", help="quenvara2-model-run: run the model with the plug-in's code")
    args = ap.parse_args()
    os.makedirs(args.work, exist_ok=True)
    work = os.path.join(args.work, f"{args.type}_{args.drive}_{args.rate}")
    os.makedirs(work, exist_ok=True)
    r = evaluate(args.model, args.type, args.drive, args.rate, args.data, args.renderer, work, args.runner)
    r["runner"] = "plug-in LstmModel" if args.runner else "torch"
    text = json.dumps(r, indent=1)
    print(text)
    if args.json_out:
        with open(args.json_out, "w") as f:
            f.write(text)


if __name__ == "__main__":
    main()
