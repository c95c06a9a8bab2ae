#!/usr/bin/python3
"""Fine-tunes a model on the harmonic check's own figures together with its error on music.

For a stage whose distortion sets in at a hard knee, the error on music hardly sees where
the knee lies, and the tone rows of train.py move it too little. Here every step holds:
  - the four check tones (220 Hz at -42, -30, -24 and -18 dB RMS in model units), each
    carried on from the state the previous step left (settled once from the zero state at
    every validation), measured over eleven periods, a whole number of samples, so the
    harmonics fall on exact bins; the loss is the squared difference of H2..H5 (dB re the
    fundamental) from the stage's, in units of the check's bound where the check counts,
    a hinge on differences beyond a margin inside the bound, and the fundamental's level;
  - rows of music with the pre-emphasised error, each streaming on through the material
    from the state its previous window left and starting again at a random place from the
    zero state now and then (about every three seconds), so that slow states and offsets
    that build up over seconds count, and so does the start from the zero state.
Optional terms hold the small-signal gain from the zero state (--gain), the music rows'
level against the stage's (--loudness) and the fundamental a set number of dB from the
stage's (--level-offset). The music weight ramps from --lam0 to --lam1, so the knee moves
first and the error on music is then won back under the harmonic constraint; the learning
rate follows a cosine.
Every validation keeps step_N.pt and logs the held-out error and the loudness change on
the calibration material (pick_harmonic.py picks among the snapshots).

  fit_harmonics.py --input train_48k.f32 --target train_T_overdrive_48k.f32
                   --val-input heldout_48k.f32 --val-target heldout_T_overdrive_48k.f32
                   --calib calib_48k.f32 --type T --drive overdrive --rate 48000
                   --renderer valvesim-render --init start.pt --out RUN
"""
import argparse
import math
import os
import sys
import time

import numpy as np
import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harmonics  # noqa: E402
from pick_harmonic import reference_small_signal, small_signal_inputs  # noqa: E402
from train import ValveNet, esr, load_f32, loss_fn, run_full  # noqa: E402

torch.set_num_threads(1)

TONE_ROWS = len(harmonics.LEVELS_DB)


def settled_state(net, settle_input):
    """The state the model reaches on settle_input from the zero state."""
    with torch.no_grad():
        _, state = net(settle_input)
    return state


class CheckTones:
    """The check's tones at one rate and the stage's harmonics for them, as a loss."""

    def __init__(self, args):
        rate = args.rate
        self.window = int(rate * 11 / harmonics.F0)   # eleven periods: 2400 samples at 48 kHz
        assert abs(self.window - rate * 11 / harmonics.F0) < 1e-9
        self.settle_length = 5 * self.window
        sines = np.stack([harmonics.sine(level, rate)[:self.settle_length + self.window] for level in harmonics.LEVELS_DB])
        self.settle_input = torch.from_numpy(sines[:, :self.settle_length, None].astype(np.float32))
        self.input = torch.from_numpy(sines[:, self.settle_length:, None].astype(np.float32))

        stage = harmonics.reference_outputs(args.renderer, args.type, args.drive, rate)
        ref = np.array([harmonics.dbc(y, rate) for y in stage])
        bounds = np.array([[harmonics.bound_for(k, r) or 0.0 for k, r in zip(harmonics.HARMONICS, row)] for row in ref])
        self.ref = torch.tensor(ref, dtype=torch.float32)
        self.bound = torch.tensor(bounds, dtype=torch.float32)
        self.counted = self.bound > 0
        self.fundamental = torch.tensor(np.log([harmonics.amplitude_at(y, harmonics.F0, rate) for y in stage]),
                                        dtype=torch.float32) + args.level_offset * math.log(10) / 20
        # The stage's offset on the tone (over whole periods of its second half), in units of its fundamental.
        self.offset = torch.tensor([np.mean(y[len(y) - (len(y) // 2 // self.window) * self.window:])
                                    / harmonics.amplitude_at(y, harmonics.F0, rate) for y in stage], dtype=torch.float32)
        n = torch.arange(self.window, dtype=torch.float64)
        k = torch.arange(1, len(harmonics.HARMONICS) + 2, dtype=torch.float64)
        phase = 2 * math.pi * harmonics.F0 * k[:, None] * n[None, :] / rate
        self.cos, self.sin = torch.cos(phase).float(), torch.sin(phase).float()
        self.args = args

    def loss(self, y):
        """y: (TONE_ROWS, window). Returns the loss and, per level, the worst excess over the bounds in dB."""
        a = self.args
        amp = torch.sqrt((y @ self.cos.T) ** 2 + (y @ self.sin.T) ** 2 + 1e-20) * 2 / self.window
        db = 20 * torch.log10(amp[:, 1:] / amp[:, :1])
        scaled = torch.where(self.counted, (db - self.ref) / torch.where(self.counted, self.bound, torch.ones_like(self.bound)),
                             torch.zeros_like(db))
        level = torch.log(amp[:, 0]) - self.fundamental
        offset = y.mean(dim=1) / torch.exp(self.fundamental) - self.offset
        loss = (a.soft * (scaled ** 2).sum() / self.counted.sum()
                + a.hinge * (torch.relu(scaled.abs() - a.margin) ** 2).sum()
                + a.level * ((level ** 2).mean() + (offset ** 2).mean()))
        excess = torch.where(self.counted, (db - self.ref).abs() - self.bound, torch.full_like(db, -99.0))
        return loss, excess.max(dim=1).values.detach().numpy()


class SmallSignalTones:
    """The small-signal gain check's tones (100 Hz, 1 kHz and 5 kHz at -40 dB RMS times the
    default drive) from the zero state, as the check plays them for a quarter second, and the
    stage's gain for them over the last window (whole periods), as a loss. A model that
    settles slowly from the zero state shows it here."""

    FREQUENCIES = (100.0, 1000.0, 5000.0)

    def __init__(self, args, window):
        rate = args.rate
        sines = np.stack(small_signal_inputs(rate))
        settle = sines.shape[1] - window
        self.settle_input = torch.from_numpy(sines[:, :settle, None])
        self.input = torch.from_numpy(sines[:, settle:, None])
        stage = reference_small_signal(args.renderer, args.type, args.drive, rate)
        gains = [abs(np.mean(y[settle:] * np.exp(-2j * np.pi * f * np.arange(settle, settle + window) / rate)))
                 for y, f in zip(stage, self.FREQUENCIES)]
        self.stage = torch.tensor(np.log(gains), dtype=torch.float32)
        phase = 2 * np.pi * np.outer(self.FREQUENCIES, np.arange(settle, settle + window)) / rate
        self.cos = torch.tensor(np.cos(phase), dtype=torch.float32)
        self.sin = torch.tensor(np.sin(phase), dtype=torch.float32)

    def loss(self, y):
        """y: (3, window). The squared log gain error, and the worst error in dB."""
        amp = torch.sqrt(torch.mean(y * self.cos, dim=1) ** 2 + torch.mean(y * self.sin, dim=1) ** 2 + 1e-24)
        error = torch.log(amp) - self.stage
        return (error ** 2).mean(), float(error.abs().max()) * 20 / math.log(10)


def add_check_tone_arguments(ap):
    """The weights of the check tones' loss (CheckTones reads them)."""
    ap.add_argument("--soft", type=float, default=1.0, help="weight of the squared harmonic differences")
    ap.add_argument("--hinge", type=float, default=3.0, help="weight of differences beyond margin x bound")
    ap.add_argument("--margin", type=float, default=0.7)
    ap.add_argument("--level", type=float, default=20.0, help="weight of the fundamental's level")
    ap.add_argument("--level-offset", type=float, default=0.0,
                    help="dB the fundamental is held at against the stage's (a file that sat that far below its stage stays there)")


def run_log(folder):
    """Makes the run's folder; returns a function that appends a timed line to its log.txt."""
    os.makedirs(folder, exist_ok=True)
    log = open(os.path.join(folder, "log.txt"), "a")

    def say(msg):
        print(time.strftime("%H:%M:%S ") + msg, file=log, flush=True)

    return say


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    for name in ("--input", "--target", "--val-input", "--val-target", "--calib", "--type", "--drive",
                 "--renderer", "--init", "--out"):
        ap.add_argument(name, required=True)
    ap.add_argument("--rate", type=int, required=True)
    ap.add_argument("--val-seconds", type=float, default=10.0)
    ap.add_argument("--lam0", type=float, default=0.5, help="music weight at the start")
    ap.add_argument("--lam1", type=float, default=5.0, help="music weight after --ramp minutes")
    ap.add_argument("--ramp", type=float, default=50.0)
    ap.add_argument("--lr", type=float, default=1e-3)
    ap.add_argument("--lr-end", type=float, default=5e-5)
    ap.add_argument("--minutes", type=float, default=95.0)
    ap.add_argument("--schedule-minutes", type=float, default=0.0,
                    help="the time the learning rate's cosine runs over (default: --minutes); a longer one stops the run early")
    ap.add_argument("--music-rows", type=int, default=8)
    add_check_tone_arguments(ap)
    ap.add_argument("--gain", type=float, default=0.0,
                    help="weight of the small-signal gain at 100 Hz, 1 kHz and 5 kHz against the stage's")
    ap.add_argument("--loudness", type=float, default=0.0,
                    help="weight of the music rows' level against the stage's (dB squared)")
    ap.add_argument("--loudness-target", type=float, default=0.0, help="dB against the stage")
    ap.add_argument("--val-every", type=int, default=40)
    ap.add_argument("--seed", type=int, default=1)
    args = ap.parse_args()

    say = run_log(args.out)
    torch.manual_seed(args.seed)
    rng = np.random.default_rng(args.seed)
    rate = args.rate
    tones = CheckTones(args)
    x, t = load_f32(args.input), load_f32(args.target)
    n = int(args.val_seconds * rate)
    vx, vt = load_f32(args.val_input)[:n], load_f32(args.val_target)[:n]
    calib = load_f32(args.calib)[:n]

    net = ValveNet()
    net.load_state_dict(torch.load(args.init))
    calib_rms = float(np.sqrt(np.mean(run_full(net, calib) ** 2)))

    def validate():
        loud = 20 * math.log10(float(np.sqrt(np.mean(run_full(net, calib) ** 2))) / calib_rms)
        return esr(run_full(net, vx), vt), loud

    opt = torch.optim.Adam(net.parameters(), lr=args.lr)
    v, _ = validate()
    torch.save(net.state_dict(), os.path.join(args.out, "step_0.pt"))
    say(f"step 0 val_esr {v:.5f}")
    small = SmallSignalTones(args, tones.window) if args.gain > 0 else None
    fixed_rows = TONE_ROWS + (len(SmallSignalTones.FREQUENCIES) if small else 0)

    fixed_input = torch.cat([tones.input, small.input], 0) if small else tones.input
    tone_state = settled_state(net, tones.settle_input)
    gain_error = 0.0
    hidden = net.rec.hidden_size
    music_state = (torch.zeros(1, args.music_rows, hidden), torch.zeros(1, args.music_rows, hidden))
    positions = np.full(args.music_rows, len(x), dtype=np.int64)   # all start afresh
    restart_chance = tones.window / (3.0 * rate)
    schedule = args.schedule_minutes or args.minutes
    started = time.time()
    step = 0
    while (minutes := (time.time() - started) / 60) < args.minutes:
        lam = args.lam0 + (args.lam1 - args.lam0) * min(1.0, minutes / args.ramp)
        for group in opt.param_groups:
            group["lr"] = args.lr_end + 0.5 * (args.lr - args.lr_end) * (1 + math.cos(math.pi * minutes / schedule))

        restart = (positions + tones.window >= len(x)) | (rng.random(args.music_rows) < restart_chance)
        positions[restart] = rng.integers(0, len(x) - 100 * tones.window, size=int(restart.sum()))
        for s in music_state:
            s[:, torch.from_numpy(restart)] = 0.0
        music = torch.from_numpy(np.stack([x[p:p + tones.window] for p in positions])[:, :, None])
        target = torch.from_numpy(np.stack([t[p:p + tones.window] for p in positions])[:, :, None])
        positions += tones.window
        parts = (tone_state, settled_state(net, small.settle_input), music_state) if small else (tone_state, music_state)
        state = tuple(torch.cat(rows, 1) for rows in zip(*parts))
        y, end_state = net(torch.cat([fixed_input, music], 0), state)
        tone_state = tuple(s[:, :TONE_ROWS].detach() for s in end_state)
        music_state = tuple(s[:, fixed_rows:].detach().clone() for s in end_state)
        harmonic, excess = tones.loss(y[:TONE_ROWS, :, 0])
        music_error = loss_fn(y[fixed_rows:], target)
        loss = harmonic + lam * music_error / 0.003
        if small:
            gain_loss, gain_error = small.loss(y[TONE_ROWS:fixed_rows, :, 0])
            loss = loss + args.gain * gain_loss * 1000
        if args.loudness > 0:
            level_db = 10 * torch.log10(torch.sum(y[fixed_rows:] ** 2) / (torch.sum(target ** 2) + 1e-12))
            loss = loss + args.loudness * (level_db - args.loudness_target) ** 2

        opt.zero_grad()
        loss.backward()
        torch.nn.utils.clip_grad_norm_(net.parameters(), 1.0)
        opt.step()
        step += 1
        if step % args.val_every == 0:
            v, loud = validate()
            tone_state = settled_state(net, tones.settle_input)
            torch.save(net.state_dict(), os.path.join(args.out, f"step_{step}.pt"))
            say(f"step {step} harmonic {float(harmonic):.3f} excess {' '.join(f'{e:+.1f}' for e in excess)} "
                f"gain {gain_error:.2f} dB music {float(music_error):.5f} val_esr {v:.5f} loudness {loud:+.2f} dB music_weight {lam:.2f} "
                f"lr {opt.param_groups[0]['lr']:.1e} minutes {minutes:.1f}")
    say("done")


if __name__ == "__main__":
    main()
