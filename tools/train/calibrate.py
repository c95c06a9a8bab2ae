#!/usr/bin/python3
"""Loudness calibration of the reference stages.

The plug-in plays compensation x output gain x M(drive x input). Each stage's output
scale is chosen so that at the default knobs thirty seconds of mixed material at
-18 dBFS RMS come out with the RMS they went in with. The scale can only live in the
training targets, so it is set in the stage descriptions (tools/valvesim) and this
script computes it from the stage's unscaled output and checks the compiled value.
The 48 and 192 kHz models of one stage share the scale.
"""
import argparse
import os
import re
import subprocess
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bank import COMPENSATION_DB, DEFAULT_DRIVE, DEFAULT_OUTPUT_GAIN  # noqa: E402

TYPES = {"T": 0, "P1": 1, "P2": 2}
DRIVES = {"light": 0, "overdrive": 1}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--data", required=True, help="folder with calib_48k.f32")
    ap.add_argument("--renderer", required=True)
    ap.add_argument("--tolerance-db", type=float, default=0.1)
    args = ap.parse_args()

    info = subprocess.run([args.renderer, "--info"], check=True, capture_output=True, text=True).stdout
    compiled = {}
    for line in info.splitlines():
        m = re.match(r"type (\d) drive (\d):.*scale ([0-9.eE+-]+)", line)
        if m:
            compiled[(int(m.group(1)), int(m.group(2)))] = float(m.group(3))

    x = np.fromfile(os.path.join(args.data, "calib_48k.f32"), dtype="<f4").astype(np.float64)
    plugin_in_rms = np.sqrt(np.mean((x / DEFAULT_DRIVE) ** 2))
    ok = True
    for valve in TYPES:
        for drive in DRIVES:
            out = os.path.join(args.data, f"calib_{valve}_{drive}_unscaled.f32")
            subprocess.run([args.renderer, "--type", valve, "--drive", drive, "--rate", "48000",
                            "--in", os.path.join(args.data, "calib_48k.f32"), "--out", out, "--scale", "1"],
                           check=True)
            y = np.fromfile(out, dtype="<f4").astype(np.float64)
            comp = 10 ** (COMPENSATION_DB[(valve, drive)] / 20)
            scale = plugin_in_rms / (comp * DEFAULT_OUTPUT_GAIN * np.sqrt(np.mean(y ** 2)))
            have = compiled[(TYPES[valve], DRIVES[drive])]
            diff_db = 20 * np.log10(have / scale)
            status = "ok" if abs(diff_db) <= args.tolerance_db else "DIFFERS"
            ok &= status == "ok"
            print(f"{valve:2} {drive:9} scale {scale:.6g}  compiled {have:.6g}  ({diff_db:+.3f} dB) {status}")
    if not ok:
        print("update outputScale in tools/valvesim/src/Stage.cpp with the values above", file=sys.stderr)
        sys.exit(1)


if __name__ == "__main__":
    main()
