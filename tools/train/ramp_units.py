#!/usr/bin/python3
"""A head start for a model file that must follow its stage far beyond the levels it was
trained on.

The model adds its own input to its output, and past its old range nothing in the network
takes that back, while the stage saturates. Gradient descent has to grow features for it
from scratch, which takes many thousands of steps. Here two of the forty units, the two that
contribute least (output weight times activity, plus what they feed the other units), become
memoryless ramps: forget gate shut, output gate open, no recurrent weights in or out, and an
input gate that opens only where the input's magnitude passes a knee just above the old
range, so that below it they give nothing (under 1e-6 at the old range's top) and above it
they rise with the input's excess. The other units' output weights then take back, by
least squares on the original material, what the two gave there, and the ramps' output
weights are solved on the loud material and the level tones, so that they take back what
the stage does not give. The fine-tune starts from there.

  ramp_units.py --init MODEL.json --type T --drive overdrive --rate 48000 --renderer valvesim-render
                --input train_48k.f32 --target train_T_overdrive_48k.f32
                --loud-input loudlim_48k.f32 --loud-target loudlim_T_overdrive_48k.f32 --out start.pt
"""
import argparse
import os
import sys

import numpy as np
import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from export import load_json_state  # noqa: E402
from train import ValveNet, load_f32  # noqa: E402

torch.set_num_threads(1)

KNEE = 0.9          # just above the old material's largest peak (0.7889)
STEEPNESS = 20.0    # of the input gate around the knee
SLOPE = 0.1         # of the candidate: tanh(tanh(0.1 x)) stays near linear up to the ceiling


def hidden_outputs(net, x):
    with torch.no_grad():
        h, _ = net.rec(torch.from_numpy(np.ascontiguousarray(x, np.float32))[None, :, None])
    return h[0].numpy().astype(np.float64)


def contributions(net, h):
    """Per unit: output weight times activity, plus what it feeds the other units' gates."""
    spread = h.std(axis=0)
    out = np.abs(net.lin.weight.detach().numpy()[0]) * spread
    fed = np.abs(net.rec.weight_hh_l0.detach().numpy()).sum(axis=0) * spread
    return out + fed


def make_ramps(net, units, slope=SLOPE):
    """Turns units[0] into a ramp for inputs above +KNEE and units[1] for inputs below -KNEE."""
    hidden = net.rec.hidden_size
    gate = {"i": 0, "f": 1, "g": 2, "o": 3}
    with torch.no_grad():
        w_ih, w_hh = net.rec.weight_ih_l0, net.rec.weight_hh_l0
        b_ih, b_hh = net.rec.bias_ih_l0, net.rec.bias_hh_l0
        for unit, sign in zip(units, (1.0, -1.0)):
            rows = [gate[g] * hidden + unit for g in "ifgo"]
            w_hh[rows, :] = 0.0
            w_hh[:, unit] = 0.0
            b_hh[rows] = 0.0
            i, f, g, o = rows
            w_ih[i, 0], b_ih[i] = sign * STEEPNESS, -STEEPNESS * KNEE
            w_ih[f, 0], b_ih[f] = 0.0, -12.0
            w_ih[g, 0], b_ih[g] = slope, -sign * slope * KNEE
            w_ih[o, 0], b_ih[o] = 0.0, 12.0
            net.lin.weight[0, unit] = -1.0 / slope


def solve_output_weights(net, units, pieces, ridge):
    """Least squares for the output weights of `units` (and the bias, when given as -1) over
    (input, target, weight) pieces, the other weights held; the solved ones are held near
    their current values with the given ridge per sample."""
    weights = np.append(net.lin.weight.detach().numpy()[0], float(net.lin.bias)).astype(np.float64)
    free = np.array(units)
    normal = np.zeros((len(free), len(free)))
    right = np.zeros(len(free))
    count = 0
    for x, t, weight in pieces:
        a = np.hstack([hidden_outputs(net, x), np.ones((len(x), 1))])
        fixed = np.setdiff1d(np.arange(len(weights)), free)
        r = np.asarray(t, np.float64) - np.asarray(x, np.float64) - a[:, fixed] @ weights[fixed]
        normal += weight * a[:, free].T @ a[:, free]
        right += weight * a[:, free].T @ r
        count += len(x)
    lam = ridge * count
    weights[free] = np.linalg.solve(normal + lam * np.eye(len(free)), right + lam * weights[free])
    with torch.no_grad():
        net.lin.weight[0, :] = torch.from_numpy(weights[:-1].astype(np.float32))
        net.lin.bias[0] = float(weights[-1])


def head_start(net, x, t, xl, tl, tone_inputs, tone_targets, rate, seconds=20.0, ridge=1e-4, pairs=1):
    """Makes the ramps (one pair, or two pairs of different slopes whose combination the least
    squares can straighten where a ramp bends); the other units' output weights (and the
    bias) take back on the original material what those given up gave; the ramps' weights
    are then solved on the loud material and the level tones."""
    n = int(seconds * rate)
    h = hidden_outputs(net, x[:n])
    units = [int(u) for u in np.argsort(contributions(net, h))[:2 * pairs]]
    for p in range(pairs):
        make_ramps(net, units[2 * p:2 * p + 2], SLOPE * (1 + p))
    others = [u for u in range(net.rec.hidden_size) if u not in units] + [net.rec.hidden_size]
    solve_output_weights(net, others, [(x[:n], t[:n], 1.0)], ridge)
    solve_output_weights(net, units, [(xl[:n], tl[:n], 1.0)] + list(zip(tone_inputs, tone_targets, [1.0] * len(tone_inputs))),
                         1e-6)
    return units


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    for name in ("--init", "--type", "--drive", "--renderer", "--input", "--target", "--loud-input", "--loud-target",
                 "--out"):
        ap.add_argument(name, required=True)
    ap.add_argument("--rate", type=int, required=True)
    args = ap.parse_args()
    from fit_range import level_table_inputs, render_stage, settled_rms_db, stage_level_table, run_rows, \
        MATCHED_DB, level_sine  # noqa: E402
    net = ValveNet()
    net.load_state_dict(load_json_state(args.init) if args.init.endswith(".json") else torch.load(args.init))
    matched = [level_sine(p, args.rate) for p in MATCHED_DB]
    targets = render_stage(args.renderer, args.type, args.drive, args.rate, matched)
    units = head_start(net, load_f32(args.input), load_f32(args.target), load_f32(args.loud_input),
                       load_f32(args.loud_target), matched, targets, args.rate)
    table = np.array([settled_rms_db(y) for y in run_rows(net, level_table_inputs(args.rate))]) \
        - stage_level_table(args.renderer, args.type, args.drive, args.rate)
    print(f"ramp units {units}; levels " + " ".join(f"{e:+.1f}" for e in table))
    torch.save(net.state_dict(), args.out)


if __name__ == "__main__":
    main()
