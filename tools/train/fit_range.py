#!/usr/bin/python3
"""Fine-tunes a model file over the whole range of levels the knobs reach, keeping what it
does at ordinary levels.

The first models were trained on material that peaks at the largest drive times full
scale (-2 dB in model units); input trim and drive reach +10 dB on a full-scale track and
a floating-point host sends more. Past the trained range the model's own input, which it
adds to its output, takes over and the model grows where its stage saturates. Here every
step holds:
  - the level tones: 220 Hz at model-input peaks of -30 to +16 dB, carried on from the
    state the previous step left (settled from the zero state at every validation), whose
    RMS over eleven periods (without its mean, which the DC blocker after the model takes
    away) must match the stage's (squared dB difference) and whose waveform must follow it
    (error-to-signal ratio per row); and at +20, +24 and +40 dB, through the plug-in's limit
    on the model input, a hinge on an RMS more than --above dB over the stage's at the same
    (unlimited) level (and, with --below, more than that under it);
  - the harmonic check's four tones and, optionally, the small-signal gain, as in
    fit_harmonics.py, so the ordinary levels keep what the quality test demands;
  - rows of the original material (pre-emphasised error, as in training) and rows of the
    loud material through the limit (mean of each row's pre-emphasised error-to-signal
    ratio, so the light stages' loud rows do not swamp the rest), each streaming on from
    the state its previous window left and starting again from the zero state now and then;
  - optionally the calibration material's level against the file it started from, and
    the level of the hosted level test's tone against that file's (--hold-tone);
  - the cell states at the end of every window beyond a limit, so no unit integrates a
    loud passage without end.
With --ramp-start the fit starts from ramp_units.py's head start. Every validation keeps step_N.pt and logs the held-out error, the loudness change on the
calibration material and the level table from the zero state; pick_range.py picks.

  fit_range.py --input train_48k.f32 --target train_T_overdrive_48k.f32
               --loud-input loudlim_48k.f32 --loud-target loudlim_T_overdrive_48k.f32
               --val-input heldout_48k.f32 --val-target heldout_T_overdrive_48k.f32
               --calib calib_48k.f32 --type T --drive overdrive --rate 48000
               --renderer valvesim-render --init 01_TriodeModel.json --out RUN
"""
import argparse
import math
import os
import subprocess
import sys
import tempfile
import time

import numpy as np
import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harmonics  # noqa: E402
import ramp_units  # noqa: E402
from bank import MODEL_INPUT_KNEE, limit_model_input  # noqa: E402
from export import load_json_state  # noqa: E402
from fit_harmonics import CheckTones, SmallSignalTones, add_check_tone_arguments, run_log, settled_state  # noqa: E402
from train import ValveNet, esr, load_f32, loss_fn, pre_emphasis, run_full  # noqa: E402

torch.set_num_threads(1)

# Model-input peaks of the level table, in dB: matched up to +16, held under the stage beyond.
MATCHED_DB = (-30.0, -18.0, -6.0, 0.0, 4.0, 10.0, 16.0)
HELD_DB = (20.0, 24.0, 40.0)
LEVEL_SECONDS = 1.0


def level_sine(peak_db, rate, seconds=LEVEL_SECONDS):
    n = int(seconds * rate)
    return 10 ** (peak_db / 20) * np.sin(2 * np.pi * harmonics.F0 * np.arange(n) / rate)


def hosted_tone(rate, seconds=2.0):
    """The hosted level test's tone as the model meets it: 220 Hz at -18 dBFS RMS times the
    default drive (0.2344). The level compensation was set for the files as they were."""
    return level_sine(20 * np.log10(np.sqrt(2) * 0.2344) - 18.0, rate, seconds).astype(np.float32)


def render_stage(renderer, valve, drive, rate, signals):
    out = []
    with tempfile.TemporaryDirectory() as tmp:
        for s in signals:
            np.asarray(s, "<f4").tofile(tmp + "/in.f32")
            subprocess.run([renderer, "--type", valve, "--drive", drive, "--rate", str(rate),
                            "--in", tmp + "/in.f32", "--out", tmp + "/out.f32"], check=True)
            out.append(np.fromfile(tmp + "/out.f32", dtype="<f4").astype(np.float64))
    return out


def settled_rms_db(y):
    """RMS in dB over the second half of a one-second 220 Hz tone (110 whole periods), its
    mean taken away first as the chain's DC blocker after the model does."""
    half = np.asarray(y[len(y) // 2:], np.float64)
    return 20 * np.log10(np.sqrt(np.mean((half - np.mean(half)) ** 2)) + 1e-30)


def stage_level_table(renderer, valve, drive, rate):
    """The stage's settled RMS in dB at every level of the table (unlimited input)."""
    levels = MATCHED_DB + HELD_DB
    return np.array([settled_rms_db(y) for y in render_stage(renderer, valve, drive, rate,
                                                             [level_sine(p, rate) for p in levels])])


def level_table_inputs(rate):
    """The level table's tones as the model meets them, through the limit (rows x n)."""
    return np.stack([limit_model_input(level_sine(p, rate)) for p in MATCHED_DB + HELD_DB]).astype(np.float32)


class LevelTones:
    """The level table's tones, carried on window by window, as a loss."""

    def __init__(self, args, window):
        rate = args.rate
        self.window = window
        self.settle_length = 5 * window
        levels = MATCHED_DB + HELD_DB
        raw = [level_sine(p, rate, (self.settle_length + window) / rate + 1e-9)[:self.settle_length + window]
               for p in levels]
        limited = np.stack([limit_model_input(s) for s in raw]).astype(np.float32)
        self.settle_input = torch.from_numpy(limited[:, :self.settle_length, None])
        self.input = torch.from_numpy(limited[:, self.settle_length:, None])
        stage = render_stage(args.renderer, args.type, args.drive, rate, raw)
        self.matched = len(MATCHED_DB)
        # The stage's steady window (the tone is periodic over the window) for the matched levels.
        self.target = torch.from_numpy(np.stack([y[self.settle_length:] for y in stage[:self.matched]])
                                       .astype(np.float32))
        self.stage_db = torch.tensor([20 * np.log10(np.std(y[self.settle_length:])) for y in stage],
                                     dtype=torch.float32)
        self.args = args

    def loss(self, y):
        """y: (rows, window). The loss, and the level errors in dB."""
        a = self.args
        # The level without the window's mean: the chain's DC blocker takes any offset away,
        # and none of the other terms (pre-emphasised) sees one, so an offset must not count
        # as level here either.
        db = 10 * torch.log10(torch.var(y, dim=1, unbiased=False) + 1e-20)
        error = db - self.stage_db
        m = self.matched
        ym, tm = y[:m, None, :], self.target[:, None, :]
        shape = torch.sum((pre_emphasis(ym) - pre_emphasis(tm)) ** 2, dim=(1, 2)) \
            / torch.sum(pre_emphasis(tm) ** 2, dim=(1, 2))
        # The level errors count as pseudo-Huber losses in dB: squared near the stage, linear
        # where a model starts tens of dB off, so they do not swamp everything else early on.
        huber = lambda e: torch.sqrt(1 + e ** 2) - 1  # noqa: E731
        loss = (a.range_level * torch.mean(huber(error[:m]))
                + a.range_shape * torch.mean(shape)
                + a.range_level * torch.mean(huber(torch.relu(error[m:] - a.above)))
                + a.range_level * torch.mean(huber(torch.relu(-error[m:] - a.below))))
        return loss, error.detach().numpy()


class HostedTone:
    """The hosted level test's tone, carried on window by window, whose level (without its
    mean) is held at the given file's."""

    def __init__(self, args, window, reference):
        tone = hosted_tone(args.rate, (6 * window) / args.rate + 1e-9)[:6 * window]
        self.settle_input = torch.from_numpy(tone[None, :5 * window, None].copy())
        self.input = torch.from_numpy(tone[None, 5 * window:, None].copy())
        with torch.no_grad():
            y = reference(torch.from_numpy(tone[None, :, None].copy()))[0][0, 5 * window:, 0]
        self.target_db = float(10 * torch.log10(torch.var(y, unbiased=False)))
        self.weight = args.hold_tone

    def loss(self, y):
        """y: (1, window). The loss, and the level error in dB."""
        error = 10 * torch.log10(torch.var(y, unbiased=False) + 1e-20) - self.target_db
        return self.weight * error ** 2, float(error)


class Stream:
    """Rows streaming through one material, each from the state its previous window left,
    starting again at a random place from the zero state about every three seconds."""

    def __init__(self, x, t, rows, window, rate, rng, hidden):
        self.x, self.t, self.rows, self.window, self.rng = x, t, rows, window, rng
        self.state = (torch.zeros(1, rows, hidden), torch.zeros(1, rows, hidden))
        self.positions = np.full(rows, len(x), dtype=np.int64)
        self.restart_chance = window / (3.0 * rate)

    def next(self):
        restart = (self.positions + self.window >= len(self.x)) | (self.rng.random(self.rows) < self.restart_chance)
        self.positions[restart] = self.rng.integers(0, len(self.x) - 100 * self.window, size=int(restart.sum()))
        for s in self.state:
            s[:, torch.from_numpy(restart)] = 0.0
        x = torch.from_numpy(np.stack([self.x[p:p + self.window] for p in self.positions])[:, :, None])
        t = torch.from_numpy(np.stack([self.t[p:p + self.window] for p in self.positions])[:, :, None])
        self.positions += self.window
        return x, t


def loud_rows_error(y, t, knee=0.01):
    """Each row's pre-emphasised error-to-signal ratio r, as knee log(1 + r / knee) (r itself where
    it is small, growing slowly where a row is far off, so a model that starts far off beyond its
    old range does not swamp everything else), averaged over the rows that carry signal."""
    py, pt = pre_emphasis(y), pre_emphasis(t)
    energy = torch.sum(pt ** 2, dim=(1, 2))
    rows = energy > 1e-8 * pt.shape[1]
    if not bool(rows.any()):
        return torch.zeros((), dtype=y.dtype)
    ratios = torch.sum((py - pt) ** 2, dim=(1, 2))[rows] / energy[rows]
    return torch.mean(knee * torch.log1p(ratios / knee))


def run_rows(net, rows, chunk=16384):
    """Runs rows of equal length (numpy, rows x n) from the zero state; returns their outputs."""
    out, state = [], None
    with torch.no_grad():
        for s in range(0, rows.shape[1], chunk):
            y, state = net(torch.from_numpy(np.ascontiguousarray(rows[:, s:s + chunk], np.float32))[:, :, None], state)
            out.append(y[:, :, 0].numpy())
    return np.concatenate(out, axis=1)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    for name in ("--input", "--target", "--loud-input", "--loud-target", "--val-input", "--val-target", "--calib",
                 "--type", "--drive", "--renderer", "--init", "--out"):
        ap.add_argument(name, required=True)
    ap.add_argument("--rate", type=int, required=True)
    ap.add_argument("--val-seconds", type=float, default=10.0)
    ap.add_argument("--lr", type=float, default=7e-4)
    ap.add_argument("--lr-end", type=float, default=2e-5)
    ap.add_argument("--output-lr-scale", type=float, default=8.0, help="the output layer's learning rate, times --lr")
    ap.add_argument("--minutes", type=float, default=60.0)
    ap.add_argument("--music-rows", type=int, default=8)
    ap.add_argument("--loud-rows", type=int, default=8)
    ap.add_argument("--music", type=float, default=3.0, help="weight of the original material's error (x 1/0.003)")
    ap.add_argument("--loud", type=float, default=1.0, help="weight of the loud material's error (x 1/0.003)")
    ap.add_argument("--range-level", type=float, default=3.0, help="weight of the level tones' dB error")
    ap.add_argument("--range-shape", type=float, default=30.0, help="weight of the level tones' waveform error")
    ap.add_argument("--above", type=float, default=1.0, help="dB the tones beyond +16 may lie over the stage")
    ap.add_argument("--below", type=float, default=1.0e9,
                    help="dB the tones beyond +16 may lie under the stage (so the output does not fall as the input grows)")
    add_check_tone_arguments(ap)
    ap.add_argument("--gain", type=float, default=1.0, help="weight of the small-signal gain against the stage's")
    ap.add_argument("--loudness", type=float, default=10.0,
                    help="weight of the calibration material's level against the starting file's (dB squared)")
    ap.add_argument("--cell", type=float, default=0.1, help="weight of the cell states beyond --cell-limit")
    ap.add_argument("--cell-limit", type=float, default=60.0)
    ap.add_argument("--ramp-start", action="store_true",
                    help="start from two units turned into ramps beyond the old range (ramp_units.py)")
    ap.add_argument("--ramp-pairs", type=int, default=1, help="pairs of ramps for --ramp-start (1 or 2)")
    ap.add_argument("--loudness-of", default="",
                    help="the model file whose level on the calibration material --loudness holds (default: --init)")
    ap.add_argument("--loudness-across", type=int, default=0, metavar="ROWS",
                    help="hold the loudness over this many windows spread over the whole calibration material")
    ap.add_argument("--hold-tone", type=float, default=0.0,
                    help="weight of the hosted level test's tone's level against the --loudness-of file's (dB squared)")
    ap.add_argument("--val-every", type=int, default=40)
    ap.add_argument("--seed", type=int, default=1)
    args = ap.parse_args()

    say = run_log(args.out)
    torch.manual_seed(args.seed)
    rng = np.random.default_rng(args.seed)
    rate = args.rate
    net = ValveNet()
    net.load_state_dict(load_json_state(args.init) if args.init.endswith(".json") else torch.load(args.init))
    hidden = net.rec.hidden_size
    n = int(args.val_seconds * rate)
    whole_calib = load_f32(args.calib)
    calib = whole_calib[:n]
    # Windows of the calibration material, each from the zero state, whose level the given
    # file (by default the starting file, before any head start) sets: its first eight
    # windows, or with --loudness-across windows spread evenly over all of it (the level of
    # the first windows alone can stay put while the whole material's drifts).
    window = int(rate * 11 / harmonics.F0)      # the check tones' window (CheckTones)
    if args.loudness_across:
        starts = np.linspace(0, len(whole_calib) - window, args.loudness_across).astype(np.int64)
        calib_rows = torch.from_numpy(np.stack([whole_calib[s:s + window] for s in starts])[:, :, None].copy())
    else:
        calib_rows = torch.from_numpy(calib[:8 * window].reshape(8, window)[:, :, None].copy())
    reference = net
    if args.loudness_of:
        reference = ValveNet()
        reference.load_state_dict(load_json_state(args.loudness_of) if args.loudness_of.endswith(".json")
                                  else torch.load(args.loudness_of))
    with torch.no_grad():
        calib_target = reference(calib_rows)[0].detach()
    calib_rms = float(np.sqrt(np.mean(run_full(reference, calib) ** 2)))
    hosted = HostedTone(args, window, reference) if args.hold_tone > 0 else None
    if args.ramp_start:
        seconds = 10.0 if rate <= 48000 else 5.0
        tone_inputs = [level_sine(p, rate) for p in MATCHED_DB]
        units = ramp_units.head_start(net, load_f32(args.input), load_f32(args.target), load_f32(args.loud_input),
                                      load_f32(args.loud_target), tone_inputs,
                                      render_stage(args.renderer, args.type, args.drive, rate, tone_inputs), rate,
                                      seconds=seconds, pairs=args.ramp_pairs)
        say(f"ramp units {units}")

    tones = CheckTones(args)
    assert tones.window == window
    levels = LevelTones(args, window)
    small = SmallSignalTones(args, window) if args.gain > 0 else None
    music = Stream(load_f32(args.input), load_f32(args.target), args.music_rows, window, rate, rng, hidden)
    loud = Stream(load_f32(args.loud_input), load_f32(args.loud_target), args.loud_rows, window, rate, rng, hidden)
    vx, vt = load_f32(args.val_input)[:n], load_f32(args.val_target)[:n]
    stage_table = stage_level_table(args.renderer, args.type, args.drive, rate)
    table_inputs = level_table_inputs(rate)

    def rows_loudness_db():
        with torch.no_grad():
            return float(10 * torch.log10(torch.sum(net(calib_rows)[0] ** 2) / torch.sum(calib_target ** 2)))

    def validate():
        vy, cy = run_rows(net, np.stack([vx, calib]))
        table = np.array([settled_rms_db(y) for y in run_rows(net, table_inputs)]) - stage_table
        return esr(vy, vt), 20 * math.log10(float(np.sqrt(np.mean(cy ** 2))) / calib_rms), table

    def report(step, v, loud_db, table, extra=""):
        say(f"step {step} val_esr {v:.5f} loudness {loud_db:+.2f} dB (held rows {rows_loudness_db():+.2f}) levels "
            + " ".join(f"{e:+.1f}" for e in table) + extra)

    # The output layer learns faster: beyond the old range it has to take back the model's own
    # input, several times larger than anything it gave before.
    lin = [p for name, p in net.named_parameters() if name.startswith("lin.")]
    rec = [p for name, p in net.named_parameters() if not name.startswith("lin.")]
    opt = torch.optim.Adam([{"params": rec, "scale": 1.0}, {"params": lin, "scale": args.output_lr_scale}], lr=args.lr)
    torch.save(net.state_dict(), os.path.join(args.out, "step_0.pt"))
    report(0, *validate())

    fixed = [tones, levels] + ([small] if small else []) + ([hosted] if hosted else [])
    fixed_input = torch.cat([f.input for f in fixed], 0)
    sizes = [f.input.shape[0] for f in fixed]
    # Every steady tone is carried on from step to step (settled again at every validation);
    # the small-signal tones too, whose window holds whole periods as well.
    settle = [f.settle_input for f in fixed]

    def settle_all():
        return [settled_state(net, s) for s in settle]

    carried = settle_all()
    started = time.time()
    step = 0
    gain_error = 0.0
    while (minutes := (time.time() - started) / 60) < args.minutes:
        for group in opt.param_groups:
            group["lr"] = group["scale"] * (args.lr_end + 0.5 * (args.lr - args.lr_end)
                                            * (1 + math.cos(math.pi * minutes / args.minutes)))
        mx, mt = music.next()
        lx, lt = loud.next()
        parts = carried + [music.state, loud.state]
        state = tuple(torch.cat(rows, 1) for rows in zip(*parts))
        y, end = net(torch.cat([fixed_input, mx, lx], 0), state)
        bounds = np.cumsum([0] + sizes + [args.music_rows, args.loud_rows])
        rows = lambda i: slice(int(bounds[i]), int(bounds[i + 1]))  # noqa: E731
        carried = [tuple(s[:, rows(i)].detach() for s in end) for i in range(len(fixed))]
        music.state = tuple(s[:, rows(len(fixed))].detach().clone() for s in end)
        loud.state = tuple(s[:, rows(len(fixed) + 1)].detach().clone() for s in end)

        harmonic, excess = tones.loss(y[rows(0), :, 0])
        level_loss, level_error = levels.loss(y[rows(1), :, 0])
        music_error = loss_fn(y[rows(len(fixed))], mt)
        loud_error = loud_rows_error(y[rows(len(fixed) + 1)], lt)
        loss = harmonic + level_loss + (args.music * music_error + args.loud * loud_error) / 0.003
        # A unit whose gates saturate open on a loud input integrates without end: its cell
        # grows for as long as the passage lasts and takes as long to drain afterwards. The
        # cells at the end of the window count beyond --cell-limit (the steady tones carry
        # theirs on from step to step, so a growing cell shows there).
        cells = end[1].abs()
        cell_excess = torch.relu(cells - args.cell_limit) / 10
        loss = loss + args.cell * torch.mean(torch.sqrt(1 + cell_excess ** 2) - 1)
        if small:
            gain_loss, gain_error = small.loss(y[rows(2), :, 0])
            loss = loss + args.gain * gain_loss * 1000
        tone_error = 0.0
        if hosted:
            tone_loss, tone_error = hosted.loss(y[rows(fixed.index(hosted)), :, 0])
            loss = loss + tone_loss
        if args.loudness > 0:
            cy = net(calib_rows)[0]
            level_db = 10 * torch.log10(torch.sum(cy ** 2) / torch.sum(calib_target ** 2))
            loss = loss + args.loudness * level_db ** 2

        opt.zero_grad()
        loss.backward()
        torch.nn.utils.clip_grad_norm_(net.parameters(), 1.0)
        opt.step()
        step += 1
        if step % args.val_every == 0:
            v, loud_db, table = validate()
            carried = settle_all()
            torch.save(net.state_dict(), os.path.join(args.out, f"step_{step}.pt"))
            report(step, v, loud_db, table,
                   f" | harmonic excess {' '.join(f'{e:+.1f}' for e in excess)} gain {gain_error:.2f} dB "
                   f"hosted tone {tone_error:+.2f} dB music {float(music_error):.5f} loud {float(loud_error):.4f} cell {float(cells.max()):.0f} "
                   f"lr {opt.param_groups[0]['lr']:.1e} minutes {minutes:.1f}")
    say("done")


if __name__ == "__main__":
    main()
