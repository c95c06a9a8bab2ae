#!/usr/bin/env python3
"""Paired benchmark of two builds of quenvara2-bench on one pinned core.

    python3 bench/paired.py OLD_BENCH NEW_BENCH [--filter REGEX] [--rounds 3]
                            [--repetitions 10] [--min-time 0.2] [--core 7]

Runs the two binaries in turn, ROUNDS times each (old, new, old, new, ...), each
run with REPETITIONS repetitions, pinned to CORE with taskset, and prints per
benchmark the best repetition of every run (ns per sample where the benchmark
reports it, otherwise ns per iteration) and the change of the new build's best
against the old build's best.
"""

import argparse
import json
import subprocess
import sys


def run(binary, args):
    command = ["taskset", "-c", str(args.core), binary,
               "--benchmark_filter=" + args.filter,
               "--benchmark_repetitions=%d" % args.repetitions,
               "--benchmark_min_time=%g" % args.min_time,
               "--benchmark_format=json"]
    output = subprocess.run(command, check=True, capture_output=True, text=True).stdout
    best = {}

    for entry in json.loads(output)["benchmarks"]:
        if entry.get("run_type") != "iteration":
            continue
        name = entry["run_name"]
        if "time_per_sample" in entry:
            value = entry["time_per_sample"] * 1e9
        else:
            scale = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}[entry["time_unit"]]
            value = entry["real_time"] * scale
        best[name] = min(best.get(name, float("inf")), value)

    return best


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("old")
    parser.add_argument("new")
    parser.add_argument("--filter", default="BM_LstmModelProcess/")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--repetitions", type=int, default=10)
    parser.add_argument("--min-time", type=float, default=0.2)
    parser.add_argument("--core", type=int, default=7)
    args = parser.parse_args()

    runs = {"old": [], "new": []}

    for round_ in range(args.rounds):
        for which in ("old", "new"):
            runs[which].append(run(getattr(args, which), args))
            print("round %d %s done" % (round_ + 1, which), file=sys.stderr, flush=True)

    names = [name for name in runs["old"][0] if name in runs["new"][0]]
    print("| benchmark | old, best of each run | new, best of each run | change of best |")
    print("|---|---|---|---|")

    for name in names:
        old = [r[name] for r in runs["old"]]
        new = [r[name] for r in runs["new"]]
        change = (min(new) / min(old) - 1.0) * 100.0
        print("| %s | %s | %s | %+.1f %% |" % (name, ", ".join("%.1f" % v for v in old),
                                             ", ".join("%.1f" % v for v in new), change))


if __name__ == "__main__":
    main()
