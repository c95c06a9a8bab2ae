#!/usr/bin/python3
"""Trains one valve model: LSTM(1, 40) + Linear(40, 1) with the input added to the output.

Loss: error-to-signal ratio after a 1 - 0.85 z^-1 pre-emphasis, plus a DC term.
Training segments either start at a random place after a warm-up that the loss
ignores, or start from the zero state at a rest point (inside the silence before a
clip) with the loss counted from the first sample, so that the model sounds right
from the zero state the plug-in starts from after every prepare.

The best checkpoint on the held-out set (plain error-to-signal ratio, run from the
zero state) is kept as best.pt; progress goes to the log file.
"""
import argparse
import json
import math
import os
import sys
import time

import numpy as np
import torch
import torch.nn as nn

torch.set_num_threads(1)


class ValveNet(nn.Module):
    def __init__(self, hidden=40):
        super().__init__()
        self.rec = nn.LSTM(1, hidden, batch_first=True)
        self.lin = nn.Linear(hidden, 1)

    def forward(self, x, state=None):
        h, state = self.rec(x, state)
        return self.lin(h) + x, state


def chrono_init(net, t_max):
    """Forget biases log(U(1, t_max - 1)), input biases their negatives (PyTorch gate order i, f, g, o)."""
    hidden = net.rec.hidden_size
    with torch.no_grad():
        b = torch.log(torch.empty(hidden).uniform_(1.0, t_max - 1.0))
        net.rec.bias_ih_l0.zero_()
        net.rec.bias_hh_l0.zero_()
        net.rec.bias_ih_l0[hidden:2 * hidden] = b
        net.rec.bias_ih_l0[0:hidden] = -b


def rate_aware_start(net, ratio):
    """Adapts a model trained at one rate to ratio times that rate: each unit's forget gate
    f becomes f^(1/R) and its input gate i becomes i (1 - f') / (1 - f), as bias shifts."""
    hidden = net.rec.hidden_size
    with torch.no_grad():
        bias = net.rec.bias_ih_l0 + net.rec.bias_hh_l0
        bf = bias[hidden:2 * hidden].double()
        bi = bias[0:hidden].double()
        f = torch.sigmoid(bf)
        i = torch.sigmoid(bi)
        f2 = f ** (1.0 / ratio)
        i2 = (i * (1 - f2) / (1 - f)).clamp(1e-6, 1 - 1e-6)
        logit = lambda p: torch.log(p) - torch.log1p(-p)
        net.rec.bias_ih_l0[hidden:2 * hidden] += (logit(f2) - bf).float()
        net.rec.bias_ih_l0[0:hidden] += (logit(i2) - bi).float()


def pre_emphasis(x):
    return x[:, 1:] - 0.85 * x[:, :-1]


def loss_fn(y, t):
    py, pt = pre_emphasis(y), pre_emphasis(t)
    esr = torch.sum((py - pt) ** 2) / (torch.sum(pt ** 2) + 1e-10)
    dc = torch.mean(y - t) ** 2 / (torch.mean(t ** 2) + 1e-10)
    return esr + dc


def row_esr(y, t):
    """Mean over the rows that carry signal of each row's pre-emphasised error-to-signal ratio."""
    py, pt = pre_emphasis(y), pre_emphasis(t)
    energy = torch.sum(pt ** 2, dim=(1, 2))
    rows = energy > 1e-8 * pt.shape[1]          # rows above about -80 dB
    if not bool(rows.any()):
        return torch.zeros((), dtype=y.dtype)
    ratios = torch.sum((py - pt) ** 2, dim=(1, 2))[rows] / energy[rows]
    return torch.mean(torch.clamp(ratios, max=1.0))


def harmonic_amplitudes(z, f0, first, rate, harmonics=5):
    """Blackman-windowed lock-in amplitudes of harmonics 1..harmonics of f0 (one per row) over
    rows of z (batch, window), whose first sample has the index first (per row) in its signal."""
    length = z.shape[1]
    n = torch.arange(length, dtype=torch.float64)[None, None, :] + first.double()[:, None, None]
    k = torch.arange(1, harmonics + 1, dtype=torch.float64)[None, :, None]
    phase = torch.remainder(2 * math.pi * f0.double()[:, None, None] * k * n / rate, 2 * math.pi).float()
    w = torch.blackman_window(length, periodic=False)[None, None, :]
    zz = z[:, None, :] * w
    re = torch.sum(zz * torch.cos(phase), dim=2)
    im = torch.sum(zz * torch.sin(phase), dim=2)
    return torch.sqrt(re ** 2 + im ** 2 + 1e-24)


# Harmonics below these levels (relative to the fundamental: H2, H3, H4, H5) hardly count.
HARMONIC_FLOORS = torch.tensor([10 ** (-75 / 20), 10 ** (-75 / 20), 10 ** (-55 / 20), 10 ** (-55 / 20)])


def harmonic_loss(y, t, f0, first, rate):
    """Squared log differences of H2..H5 relative to the fundamental, plus the fundamental's own
    level, between a model's and the stage's output on a steady tone."""
    ay = harmonic_amplitudes(y, f0, first, rate)
    at = harmonic_amplitudes(t, f0, first, rate)
    ry, rt = ay[:, 1:] / ay[:, :1], at[:, 1:] / at[:, :1]
    shape = torch.log(ry + HARMONIC_FLOORS) - torch.log(rt + HARMONIC_FLOORS)
    level = torch.log(ay[:, 0]) - torch.log(at[:, 0])
    return torch.mean(shape ** 2) + torch.mean(level ** 2)


def esr(y, t):
    return float(np.sum((y - t) ** 2) / (np.sum(t ** 2) + 1e-20))


def run_full(net, x, chunk=16384):
    """Runs a whole signal from the zero state; returns the output as numpy."""
    out = []
    state = None
    with torch.no_grad():
        for s in range(0, len(x), chunk):
            xx = torch.from_numpy(x[s:s + chunk]).view(1, -1, 1)
            y, state = net(xx, state)
            out.append(y.view(-1).numpy())
    return np.concatenate(out)


def load_f32(path):
    return np.fromfile(path, dtype="<f4").astype(np.float32)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--input", required=True)
    ap.add_argument("--target", required=True)
    ap.add_argument("--rests", required=True)
    ap.add_argument("--val-input", required=True)
    ap.add_argument("--val-target", required=True)
    ap.add_argument("--val-seconds", type=float, default=0, help="validate on the first seconds only (0: all)")
    ap.add_argument("--rate", type=int, default=48000)
    ap.add_argument("--rest-rate-factor", type=int, default=1, help="rest points are given at rate / this")
    ap.add_argument("--out", required=True)
    ap.add_argument("--init", default="")
    ap.add_argument("--init-mode", default="copy", choices=["copy", "rateaware", "auto"])
    ap.add_argument("--rate-ratio", type=float, default=4.0)
    ap.add_argument("--silent-rows", type=int, default=2, help="rows of silence added to every batch")
    ap.add_argument("--cell-limit", type=float, default=20.0, help="cell states beyond this are penalised")
    ap.add_argument("--cell-penalty", type=float, default=1e-4)
    ap.add_argument("--cell-accept", type=float, default=100.0, help="largest cell state a kept checkpoint may reach")
    ap.add_argument("--lr", type=float, default=5e-3)
    ap.add_argument("--batch", type=int, default=8)
    ap.add_argument("--tbptt", type=int, default=512)
    ap.add_argument("--warmup", type=int, default=1000)
    ap.add_argument("--seg-seconds", type=float, default=0.5)
    ap.add_argument("--rest-share", type=float, default=0.25)
    ap.add_argument("--chrono-max", type=float, default=3000)
    ap.add_argument("--max-minutes", type=float, default=60)
    ap.add_argument("--patience", type=int, default=4)
    ap.add_argument("--stop-patience", type=int, default=12)
    ap.add_argument("--val-steps", type=int, default=500, help="optimizer steps between validations")
    ap.add_argument("--val-rests", default="")
    ap.add_argument("--val-preroll", type=int, default=2000, help="samples of silence before each held-out piece")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--row-esr-weight", type=float, default=0.0,
                    help="adds this times the mean of each row's own error-to-signal ratio, so quiet passages count as much as loud ones")
    ap.add_argument("--tones-input", default="", help="steady tones at the training rate (tones.py) for the harmonic term")
    ap.add_argument("--tones-target", default="")
    ap.add_argument("--tones-info", default="", help="tones_info.npy (positions at rate / rest-rate-factor)")
    ap.add_argument("--tone-rows", type=int, default=0, help="rows of steady tone added to every batch")
    ap.add_argument("--tone-levels", type=float, nargs=2, default=(-100.0, 0.0), metavar=("LOW", "HIGH"),
                    help="use only the tones whose level (dB RMS, model units) lies in this range")
    ap.add_argument("--tone-window", type=int, default=4096, help="samples the harmonics are measured over")
    ap.add_argument("--harmonic-weight", type=float, default=0.1)
    ap.add_argument("--tone-full-steps", type=int, default=0,
                    help="instead of adding tone rows to every batch: after every segment, this many steps on "
                         "tone rows alone, each from the zero state before its tone with the gradient through the "
                         "whole row, the harmonic term and the error-to-signal ratio measured over its last tone-window samples")
    ap.add_argument("--keep-snapshots", action="store_true", help="also keep the model of every validation as step_N.pt")
    args = ap.parse_args()

    os.makedirs(args.out, exist_ok=True)
    log = open(os.path.join(args.out, "log.txt"), "a")

    def say(msg):
        line = time.strftime("%H:%M:%S ") + msg
        print(line, file=log, flush=True)

    torch.manual_seed(args.seed)
    rng = np.random.default_rng(args.seed)

    x = load_f32(args.input)
    t = load_f32(args.target)
    n = min(len(x), len(t))
    x, t = x[:n], t[:n]
    rests = np.load(args.rests) * args.rest_rate_factor
    vx = load_f32(args.val_input)
    vt = load_f32(args.val_target)
    vn = min(len(vx), len(vt))
    if args.val_seconds > 0:
        vn = min(vn, int(args.val_seconds * args.rate))
    vx, vt = vx[:vn], vt[:vn]

    tone_rows = args.tone_rows if args.tones_input and not args.tone_full_steps else 0
    full_rows = args.tone_rows if args.tones_input and args.tone_full_steps else 0
    if tone_rows or full_rows:
        tx = load_f32(args.tones_input)
        tt = load_f32(args.tones_target)
        tinfo = np.load(args.tones_info)
        tinfo = tinfo[(tinfo[:, 3] >= args.tone_levels[0]) & (tinfo[:, 3] <= args.tone_levels[1])]
        tstart = (tinfo[:, 0] * args.rest_rate_factor).astype(np.int64)
        tlen = (tinfo[:, 1] * args.rest_rate_factor).astype(np.int64)
        tfreq = tinfo[:, 2]

    net = ValveNet()
    if not args.init:
        chrono_init(net, args.chrono_max)

    seg = int(args.seg_seconds * args.rate)
    chunks = max(1, seg // args.tbptt)
    seg = chunks * args.tbptt
    say(f"start: {n} samples, {len(rests)} rest points, segment {seg}, batch {args.batch}, lr {args.lr}, init {args.init or 'chrono'} {args.init_mode}")

    # Held-out pieces, each from a rest point, run together from the zero state.
    vrests = np.load(args.val_rests) * args.rest_rate_factor if args.val_rests else np.array([0])
    bounds = [int(r) - args.val_preroll for r in vrests if args.val_preroll <= r < vn] + [vn]
    bounds = sorted(set([0] + bounds[:-1])) + [vn]
    pieces = [(a, b) for a, b in zip(bounds[:-1], bounds[1:]) if b - a > 0]
    plen = max(b - a for a, b in pieces)
    vxb = np.zeros((len(pieces), plen, 1), np.float32)
    mask = np.zeros((len(pieces), plen), bool)
    for k, (a, b) in enumerate(pieces):
        vxb[k, :b - a, 0] = vx[a:b]
        mask[k, :b - a] = True
    vtb = np.zeros((len(pieces), plen), np.float32)
    for k, (a, b) in enumerate(pieces):
        vtb[k, :b - a] = vt[a:b]
    vxb_t = torch.from_numpy(vxb)

    def validate():
        net.eval()
        outs, state = [], None
        cell_max = 0.0
        with torch.no_grad():
            for a in range(0, plen, 8192):  # in time slices: the whole batch at once needs gigabytes
                y, state = net(vxb_t[:, a:a + 8192], state)
                outs.append(y[:, :, 0].numpy())
                cell_max = max(cell_max, float(state[1].abs().max()))
        net.train()
        y = np.concatenate(outs, axis=1)
        validate.cell_max = cell_max
        e = esr(y[mask], vtb[mask])
        # A model whose cell states run away is not usable, whatever its error.
        return e if cell_max < args.cell_accept else 1.0 + e

    if args.init:
        # Start from a trained model: a plain copy, the rate-aware start, or whichever
        # of the two does better on the held-out set before any training.
        modes = ["copy", "rateaware"] if args.init_mode == "auto" else [args.init_mode]
        scores = {}
        for mode in modes:
            net.load_state_dict(torch.load(args.init))
            if mode == "rateaware":
                rate_aware_start(net, args.rate_ratio)
            scores[mode] = validate()
            say(f"start {mode}: val_esr {scores[mode]:.5f} cell {validate.cell_max:.1f}")
        chosen = min(scores, key=scores.get)
        net.load_state_dict(torch.load(args.init))
        if chosen == "rateaware":
            rate_aware_start(net, args.rate_ratio)
        say(f"starting from {chosen}")
    opt = torch.optim.Adam(net.parameters(), lr=args.lr)
    sched = torch.optim.lr_scheduler.ReduceLROnPlateau(opt, factor=0.5, patience=args.patience)

    best = validate()
    torch.save(net.state_dict(), os.path.join(args.out, "best.pt"))
    say(f"{len(pieces)} validation pieces of up to {plen} samples; step 0 val_esr {best:.5f} cell {validate.cell_max:.1f}")
    started = time.time()
    step = 0
    checks = 0
    since_best = 0
    total, count = 0.0, 0
    harm_total, harm_count = 0.0, 0
    done = False
    while not done:
        from_rest = rng.random() < args.rest_share
        if from_rest:
            pre = rng.integers(0, args.warmup + 1, size=args.batch)
            idx = rng.integers(0, len(rests), size=args.batch)
            starts = np.clip(rests[idx] - pre, 0, n - seg - 1)
            warm = 0
        else:
            starts = rng.integers(0, n - seg - args.warmup - 1, size=args.batch)
            warm = args.warmup
        xs = [x[s:s + warm + seg] for s in starts]
        ts = [t[s:s + warm + seg] for s in starts]
        # Rows of steady tone, each from the zero state in the silence just before its
        # tone: the harmonic term measures them over the last tone-window samples.
        tone_first = []
        if tone_rows:
            clips = rng.integers(0, len(tstart), size=tone_rows)
            for c in clips:
                s = int(tstart[c]) - warm - int(rng.uniform(0.01, 0.08) * args.rate)
                xs.append(tx[s:s + warm + seg])
                ts.append(tt[s:s + warm + seg])
                tone_first.append(int(tstart[c]) - s)   # index in the row where the tone starts
            tone_f0 = torch.tensor(tfreq[clips])
            tone_last = [min(f + int(tlen[c]), warm + seg) for f, c in zip(tone_first, clips)]
            tone_hist = torch.zeros(tone_rows, 0)
            tone_ref = torch.from_numpy(np.stack(ts[args.batch:]))
        # Rows of silence from the zero state: the stage at rest gives exactly 0, so
        # these teach the model a quiet start-up after every reset and no idle offset.
        for _ in range(args.silent_rows):
            xs.append(np.zeros(warm + seg, np.float32))
            ts.append(np.zeros(warm + seg, np.float32))
        xb = torch.from_numpy(np.stack(xs)[:, :, None])
        tb = torch.from_numpy(np.stack(ts)[:, :, None])
        state = None
        if warm:
            with torch.no_grad():
                _, state = net(xb[:, :warm], None)
        for c in range(chunks):
            a = warm + c * args.tbptt
            y, state = net(xb[:, a:a + args.tbptt], state)
            loss = loss_fn(y, tb[:, a:a + args.tbptt])
            if args.row_esr_weight > 0:
                loss = loss + args.row_esr_weight * row_esr(y, tb[:, a:a + args.tbptt])
            # Keep every cell state small: the plug-in's tanh approximation has no
            # number beyond about 1800, and a unit whose forget gate sits at 1 would
            # integrate without bound over a long session.
            loss = loss + args.cell_penalty * torch.mean(torch.relu(state[1].abs() - args.cell_limit) ** 2)
            if tone_rows:
                # The tone rows' output so far (without gradient) and this chunk's (with).
                yt = y[args.batch:args.batch + tone_rows, :, 0]  # the silent rows follow
                end = a + args.tbptt
                window = torch.cat([tone_hist, yt], dim=1)[:, -args.tone_window:]
                begin = end - window.shape[1]
                rows = [r for r in range(tone_rows)
                        if window.shape[1] == args.tone_window and begin >= tone_first[r] + args.tbptt
                        and end <= tone_last[r]]
                if rows:
                    idx = torch.tensor(rows)
                    h = harmonic_loss(window[idx], tone_ref[idx, begin:end], tone_f0[idx],
                                      torch.full((len(rows),), begin), args.rate)
                    loss = loss + args.harmonic_weight * h
                    harm_total += float(h)
                    harm_count += 1
                tone_hist = window.detach()
            opt.zero_grad()
            loss.backward()
            torch.nn.utils.clip_grad_norm_(net.parameters(), 1.0)
            opt.step()
            state = (state[0].detach(), state[1].detach())
            total += float(loss)
            count += 1
            step += 1
            if step % args.val_steps:
                continue
            checks += 1
            v = validate()
            if args.keep_snapshots:
                torch.save(net.state_dict(), os.path.join(args.out, f"step_{step}.pt"))
            sched.step(v)
            improved = v < best
            if improved:
                best = v
                since_best = 0
                torch.save(net.state_dict(), os.path.join(args.out, "best.pt"))
            else:
                since_best += 1
            minutes = (time.time() - started) / 60
            say(f"step {step} train_loss {total / max(1, count):.5f} val_esr {v:.5f} best {best:.5f} "
                f"{f'harmonic {harm_total / max(1, harm_count):.4f} ' if tone_rows or full_rows else ''}"
                f"lr {opt.param_groups[0]['lr']:.2e} cell {validate.cell_max:.1f} minutes {minutes:.1f}{' *' if improved else ''}")
            total, count = 0.0, 0
            harm_total, harm_count = 0.0, 0
            with open(os.path.join(args.out, "status.json"), "w") as f:
                json.dump({"step": step, "best": best, "minutes": minutes}, f)
            if minutes > args.max_minutes or since_best >= args.stop_patience:
                done = True
                break
        for _ in range(args.tone_full_steps if full_rows and not done else 0):
            # Tone rows alone, from the zero state just before each tone; the measured
            # window starts after a settling stretch as long as itself.
            clips = rng.integers(0, len(tstart), size=full_rows)
            pre = int(0.01 * args.rate)
            length = pre + 2 * args.tone_window
            xt = torch.from_numpy(np.stack([tx[int(tstart[c]) - pre:int(tstart[c]) - pre + length] for c in clips]))
            yt_ref = torch.from_numpy(np.stack([tt[int(tstart[c]) - pre:int(tstart[c]) - pre + length] for c in clips]))
            y, state = net(xt[:, :, None], None)
            w = args.tone_window
            h = harmonic_loss(y[:, -w:, 0], yt_ref[:, -w:], torch.tensor(tfreq[clips]),
                              torch.full((full_rows,), length - w), args.rate)
            loss = loss_fn(y[:, -w:], yt_ref[:, -w:, None]) + args.harmonic_weight * h
            loss = loss + args.cell_penalty * torch.mean(torch.relu(state[1].abs() - args.cell_limit) ** 2)
            opt.zero_grad()
            loss.backward()
            torch.nn.utils.clip_grad_norm_(net.parameters(), 1.0)
            opt.step()
            harm_total += float(h)
            harm_count += 1
    say(f"done: best val_esr {best:.5f}")


if __name__ == "__main__":
    main()
