#!/usr/bin/python3
"""Collects the figures that evaluate.py wrote (one JSON per model) into a Markdown table."""
import argparse
import json
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bank import BANK  # noqa: E402


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--metrics", required=True, help="folder of <file>.metrics.json")
    ap.add_argument("--out", required=True)
    ap.add_argument("--notes", default="")
    args = ap.parse_args()

    lines = [
        "# Valve models: figures",
        "",
        f"Updated {time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())}.",
        "",
        "ESR: error-to-signal ratio without pre-emphasis against the reference stage at the model's rate, "
        "run from the zero state; 'held-out' is the whole held-out set (about 42 s, one run from zero state), "
        "'excerpt' the two seconds that the CI test uses. Loudness: output RMS over input RMS at the default "
        "knobs (drive 0.2344, output gain 0.7656, compensation of the table) for 30 s of mixed material at "
        "-18 dBFS RMS (model; reference stage in brackets). H2/H3: 2nd and 3rd harmonic of a 220 Hz sine at "
        "-18 dBFS RMS at the default drive, relative to the fundamental (model; reference in brackets). "
        "Gain error: model minus reference small-signal gain at 100 Hz / 1 kHz / 5 kHz. "
        "Cell: largest LSTM cell state over a long run (held-out set, a minute of silence, held-out set again) "
        "in the plug-in's own code; its tanh approximation fails beyond about 1800.",
        "",
        "| # | file | type | drive | rate | bound | ESR held-out | ESR excerpt | loudness dB | H2 dB | H3 dB | gain error dB | cell |",
        "|---|---|---|---|---|---|---|---|---|---|---|---|---|",
    ]
    for i, (name, valve, drive, rate) in enumerate(BANK):
        path = os.path.join(args.metrics, name + ".metrics.json")
        bound = "1%" if drive == "light" else "3%"
        if not os.path.exists(path):
            lines.append(f"| {i} | {name} | {valve} | {drive} | {rate // 1000} kHz | {bound} | not yet | | | | | | |")
            continue
        m = json.load(open(path))
        lines.append(
            f"| {i} | {name} | {valve} | {drive} | {rate // 1000} kHz | {bound} | "
            f"{100 * m['esr_heldout']:.2f}% | {100 * m['esr_fixture']:.2f}% | "
            f"{m['loudness_db']:+.2f} ({m['loudness_ref_db']:+.2f}) | "
            f"{m['h2_db']:.1f} ({m['h2_ref_db']:.1f}) | {m['h3_db']:.1f} ({m['h3_ref_db']:.1f}) | "
            f"{m['gain_err_100_db']:+.2f} / {m['gain_err_1000_db']:+.2f} / {m['gain_err_5000_db']:+.2f} | "
            f"{m.get('largest_cell', float('nan')):.0f}{'' if m.get('long_run_finite', True) else ' NaN!'} |")
    if args.notes and os.path.exists(args.notes):
        lines += ["", open(args.notes).read()]
    with open(args.out, "w") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
