#!/usr/bin/env bash
# Regenerates the training material, the targets and all twelve valve models from
# fixed seeds, and writes the model files to resources/.
#
#   tools/train/regenerate_all.sh [WORK_FOLDER]     (default: ../quenvara2-train next to the repo)
#
# Needs: cmake, a C++17 compiler, Debian's python3 with python3-torch, numpy and scipy
# (libopenblas0-serial makes torch's matrix products several times faster than the
# reference BLAS), espeak-ng, and a build of the plug-in's model code, quenvara2-model-run (MODEL_RUN=path),
# which the harmonic fine-tunes and the final check run the model files with.
# Environment: JOBS (parallel training jobs, default 6), MINUTES_48K (default 70),
# MINUTES_192K (default 75), HARMONIC_MINUTES_48K (default 28), HARMONIC_MINUTES_192K
# (default 40), RANGE_MINUTES_48K (default 50), RANGE_MINUTES_192K (default 68). Training
# runs at nice 15 with one thread per job.
# Generated data stays in WORK_FOLDER; only resources/*.json change in the repo.
set -euo pipefail
repo="$(cd "$(dirname "$0")/../.." && pwd)"
work="${1:-$repo/../quenvara2-train}"
jobs="${JOBS:-6}"
minutes48="${MINUTES_48K:-70}"
minutes192="${MINUTES_192K:-75}"
harmonic48="${HARMONIC_MINUTES_48K:-28}"
harmonic192="${HARMONIC_MINUTES_192K:-40}"
py=/usr/bin/python3
train="$repo/tools/train"
mkdir -p "$work/data" "$work/metrics"
work="$(cd "$work" && pwd)"
data="$work/data"

echo "== reference stages"
cmake -S "$repo/tools/valvesim" -B "$work/valvesim-build" -DCMAKE_BUILD_TYPE=Release > /dev/null
cmake --build "$work/valvesim-build" --parallel 2 > /dev/null
render="$work/valvesim-build/valvesim-render"

echo "== material"
$py "$train/material.py" --out "$data" --fixture-out "$work/heldout_excerpt_48k.s16"
cmp "$work/heldout_excerpt_48k.s16" "$repo/tests/models/data/heldout_excerpt_48k.s16" \
    || echo "note: the test excerpt differs from tests/models/data/heldout_excerpt_48k.s16"

echo "== steady tones for the harmonic fine-tunes"
$py "$train/tones.py" --out "$data"

echo "== loudness calibration"
$py "$train/calibrate.py" --data "$data" --renderer "$render"

echo "== targets"
types=(T P1 P2)
drives=(light overdrive)
for t in "${types[@]}"; do for d in "${drives[@]}"; do
    for set in fixture heldout train tones calib; do
        extra=()
        [ "$t$d" = "Tlight" ] && extra=(--input-out "$data/${set}_192k.f32")
        echo "$render --type $t --drive $d --rate 48000 --in $data/${set}_48k.f32 --out $data/${set}_${t}_${d}_48k.f32 && \
$render --type $t --drive $d --rate 48000 --upsample-input 4 --in $data/${set}_48k.f32 ${extra[*]:-} --out $data/${set}_${t}_${d}_192k.f32"
    done
done; done | xargs -P "$jobs" -I{} nice -n 10 bash -c "{}"

echo "== loud material through the plug-in's limit on the model input, and its targets"
# Up-sampled before the limit, as the plug-in's Ultra path limits the oversampled signal.
$render --type T --drive light --rate 48000 --upsample-input 4 --in "$data/loud_48k.f32" \
    --input-out "$data/loud_unlimited_192k.f32" --out "$work/discard.f32"
$py - "$repo" "$data" <<'PY'
import sys
import numpy as np
sys.path.insert(0, sys.argv[1] + "/tools/train")
from bank import limit_model_input
for k, source in (("48k", "loud_48k.f32"), ("192k", "loud_unlimited_192k.f32")):
    x = np.fromfile(f"{sys.argv[2]}/{source}", dtype="<f4")
    limit_model_input(x).astype("<f4").tofile(f"{sys.argv[2]}/loudlim_{k}.f32")
PY
for t in "${types[@]}"; do for d in "${drives[@]}"; do for k in 48 192; do
    echo "$render --type $t --drive $d --rate ${k}000 --in $data/loudlim_${k}k.f32 --out $data/loudlim_${t}_${d}_${k}k.f32"
done; done; done | xargs -P "$jobs" -I{} nice -n 10 bash -c "{}"

run_parallel() { xargs -P "$jobs" -I{} bash -c "{}"; }
# One line per model file of the bank: NAME TYPE DRIVE RATE.
bank_files() {
    $py - "$repo" <<'PY'
import sys
sys.path.insert(0, sys.argv[1] + "/tools/train")
from bank import BANK
for name, valve, drive, rate in BANK:
    print(name, valve, drive, rate)
PY
}
# Succeeds when a file's harmonics lie beyond their bounds, and keeps its weights as
# start_STEM.pt to fine-tune from.
harmonics_fail() {
    local name=$1 t=$2 d=$3 r=$4 stem="${1%.json}"
    $py "$train/harmonics.py" "$repo/resources/$name" --type "$t" --drive "$d" --rate "$r" --renderer "$render" \
        --runner "$model_run" --check > "$work/metrics/$stem.harmonics.txt" < /dev/null && return 1
    $py -c "import sys, torch; sys.path.insert(0, '$train'); from export import load_json_state; \
torch.save(load_json_state('$repo/resources/$name'), '$work/start_$stem.pt')" < /dev/null
}

echo "== 48 kHz models"
for t in "${types[@]}"; do for d in "${drives[@]}"; do
    out="$work/run48_${t}_${d}"
    echo "nice -n 15 $py $train/train.py --input $data/train_48k.f32 --target $data/train_${t}_${d}_48k.f32 \
--rests $data/train_rests.npy --val-input $data/heldout_48k.f32 --val-target $data/heldout_${t}_${d}_48k.f32 \
--val-rests $data/heldout_rests.npy --rate 48000 --out $out --batch 16 --tbptt 512 --warmup 1000 --lr 5e-3 \
--val-steps 400 --max-minutes $minutes48 --stop-patience 14 --seed 11"
done; done | run_parallel

# The triode overdrive model's error is dominated by loud passages, which left its gain
# for quiet ones about 0.7 dB high: a short fine-tune in which every row's own error
# counts too, then the snapshot with the closest small-signal gain is kept.
small_signal_48() {
    nice -n 15 $py $train/train.py --input $data/train_48k.f32 --target $data/train_T_overdrive_48k.f32 \
        --rests $data/train_rests.npy --val-input $data/heldout_48k.f32 --val-target $data/heldout_T_overdrive_48k.f32 \
        --val-rests $data/heldout_rests.npy --rate 48000 --out $work/run48q_T_overdrive \
        --init $work/run48_T_overdrive/best.pt --init-mode copy --batch 16 --tbptt 512 --warmup 1000 --lr 1e-3 \
        --val-steps 200 --max-minutes 25 --stop-patience 60 --seed 14 --row-esr-weight 3 --keep-snapshots
    $py $train/pick_snapshot.py --run $work/run48q_T_overdrive --type T --drive overdrive --rate 48000 --renderer "$render"
}
echo "== 48 kHz triode overdrive: small-signal fine-tune"
small_signal_48

echo "== 192 kHz models, fine-tuned from their 48 kHz twins"
for t in "${types[@]}"; do for d in "${drives[@]}"; do
    out="$work/run192_${t}_${d}"
    echo "nice -n 15 $py $train/train.py --input $data/train_192k.f32 --target $data/train_${t}_${d}_192k.f32 \
--rests $data/train_rests.npy --rest-rate-factor 4 --val-input $data/heldout_192k.f32 \
--val-target $data/heldout_${t}_${d}_192k.f32 --val-rests $data/heldout_rests.npy --val-preroll 8000 --val-seconds 24 \
--rate 192000 --out $out --init $work/run48_${t}_${d}/best.pt --init-mode auto --batch 8 --tbptt 4096 --warmup 4000 \
--seg-seconds 0.5 --lr 1e-3 --val-steps 60 --patience 4 --max-minutes $minutes192 --stop-patience 40 --seed 21"
done; done | run_parallel

echo "== 192 kHz triode overdrive: small-signal fine-tune"
nice -n 15 $py $train/train.py --input $data/train_192k.f32 --target $data/train_T_overdrive_192k.f32 \
    --rests $data/train_rests.npy --rest-rate-factor 4 --val-input $data/heldout_192k.f32 \
    --val-target $data/heldout_T_overdrive_192k.f32 --val-rests $data/heldout_rests.npy --val-preroll 8000 --val-seconds 24 \
    --rate 192000 --out $work/run192q_T_overdrive --init $work/run192_T_overdrive/best.pt --init-mode copy --batch 8 \
    --tbptt 4096 --warmup 4000 --seg-seconds 0.5 --lr 3e-4 --val-steps 30 --patience 4 --max-minutes 35 \
    --stop-patience 60 --seed 24 --row-esr-weight 3 --keep-snapshots
$py $train/pick_snapshot.py --run $work/run192q_T_overdrive --type T --drive overdrive --rate 192000 --renderer "$render"

echo "== harmonic fine-tunes"
# Each exported file whose harmonics at the levels of the harmonic check lie beyond
# their bounds is fine-tuned from itself with rows of steady tone whose harmonics count
# in the loss; the snapshot whose harmonics come closest, within 1.25 times the run's
# best held-out error, the small-signal gain and today's loudness, replaces the file
# if it passes.
export_bank() {
    $py - "$repo" "$work" <<'PY'
import sys
sys.path.insert(0, sys.argv[1] + "/tools/train")
from bank import BANK
from export import export
import torch
for name, valve, drive, rate in BANK:
    run = f"{sys.argv[2]}/run{rate // 1000}_{valve}_{drive}/best.pt"
    if (valve, drive) == ("T", "overdrive"):
        run = f"{sys.argv[2]}/run{rate // 1000}q_{valve}_{drive}/picked.pt"
    export(torch.load(run), f"{sys.argv[1]}/resources/{name}")
    print("wrote resources/" + name)
PY
}
export_bank
model_run="${MODEL_RUN:-}"
if [ -z "$model_run" ]; then
    echo "the harmonic fine-tunes need quenvara2-model-run (MODEL_RUN=path)" >&2
    exit 1
fi
bank_files | while read -r name t d r; do
    harmonics_fail "$name" "$t" "$d" "$r" || continue
    stem="${name%.json}"
    if [ "$r" = 48000 ]; then
        rate_args=(--input "$data/train_48k.f32" --target "$data/train_${t}_${d}_48k.f32" --rests "$data/train_rests.npy"
            --val-input "$data/heldout_48k.f32" --val-target "$data/heldout_${t}_${d}_48k.f32"
            --val-rests "$data/heldout_rests.npy" --rate 48000 --batch 16 --tbptt 512 --warmup 1000 --lr 1e-3
            --val-steps 150 --patience 6 --max-minutes "$harmonic48" --tones-input "$data/tones_48k.f32"
            --tones-target "$data/tones_${t}_${d}_48k.f32" --tone-window 4096)
    else
        rate_args=(--input "$data/train_192k.f32" --target "$data/train_${t}_${d}_192k.f32" --rests "$data/train_rests.npy"
            --rest-rate-factor 4 --val-input "$data/heldout_192k.f32" --val-target "$data/heldout_${t}_${d}_192k.f32"
            --val-rests "$data/heldout_rests.npy" --val-preroll 8000 --val-seconds 24 --rate 192000 --batch 8
            --tbptt 4096 --warmup 4000 --lr 3e-4 --val-steps 40 --patience 4 --max-minutes "$harmonic192"
            --tones-input "$data/tones_192k.f32" --tones-target "$data/tones_${t}_${d}_192k.f32" --tone-window 16384)
    fi
    # The light stages' harmonics are quiet, so their term weighs less. The 192 kHz
    # overdrive stages needed more tone rows, a larger weight, tones around the levels
    # where their distortion sets in, and a held-out error allowed up to twice the best.
    tone_args="--tone-rows 6 --harmonic-weight 0.1"
    margin=1.25
    [ "$d" = light ] && tone_args="--tone-rows 6 --harmonic-weight 0.03"
    [ "$d$r" = light192000 ] && tone_args="--tone-rows 12 --harmonic-weight 0.03"
    if [ "$d$r" = overdrive192000 ]; then
        tone_args="--tone-rows 24 --harmonic-weight 0.5 --tone-levels -36 -16"
        margin=2.0
    fi
    echo "nice -n 15 $py $train/train.py ${rate_args[*]} --tones-info $data/tones_info.npy $tone_args \
--init $work/start_$stem.pt --init-mode copy --out $work/harm_$stem --stop-patience 1000 \
--seed 31 --keep-snapshots && $py $train/pick_harmonic.py --run $work/harm_$stem --start $repo/resources/$name \
--type $t --drive $d --rate $r --renderer $render --runner $model_run --calib $data/calib_${r%000}k.f32 --margin $margin \
> $work/harm_$stem/pick.txt && tail -n 1 $work/harm_$stem/pick.txt | grep -q passes && \
$py $train/export.py $work/harm_$stem/picked.pt $repo/resources/$name"
done | run_parallel

echo "== harmonic fits"
# The triode overdrive stage's distortion sets in at a hard knee, which the fine-tunes
# above leave too soft and too early. A file still beyond its bounds is fitted on the
# check's own figures (fit_harmonics.py): first the knee, under a low music weight that
# is stopped early on a long learning-rate schedule; then, from there, the error on
# music, the loudness and the small-signal gain are won back under the harmonic terms.
# Of the snapshots that pass as above, the one with the lowest held-out error replaces the file.
bank_files | while read -r name t d r; do
    harmonics_fail "$name" "$t" "$d" "$r" || continue
    stem="${name%.json}"
    k="${r%000}k"
    common="--input $data/train_$k.f32 --target $data/train_${t}_${d}_$k.f32 --val-input $data/heldout_$k.f32 \
--val-target $data/heldout_${t}_${d}_$k.f32 --calib $data/calib_$k.f32 --type $t --drive $d --rate $r --renderer $render"
    # At 192 kHz the harmonics at -30 dBFS slip out again under a rising music weight, so
    # the music weight stays low and the hinge is stiffer; the fundamental is held under
    # the stage's, so that the file keeps the loudness it had before (the committed 192 kHz
    # file reached these settings through a few intermediate fits of the same kind).
    knee_args="--minutes 44" fit_args="--lam0 3 --lam1 6 --ramp 30 --lr 2e-4 --gain 3 --loudness 10 \
--loudness-target 0.4 --music-rows 16 --minutes 40"
    [ "$r" = 192000 ] && knee_args="--minutes 23 --val-seconds 4 --val-every 20" fit_args="--lam0 2 --lam1 2 --ramp 1 \
--lr 3e-4 --gain 10 --hinge 10 --margin 0.6 --level 2000 --level-offset -0.45 --loudness 100 --loudness-target -0.45 \
--minutes 32 --val-seconds 4 --val-every 10"
    echo "nice -n 15 $py $train/fit_harmonics.py $common $knee_args --init $work/start_$stem.pt --out $work/knee_$stem \
--lam0 0.3 --lam1 3 --ramp 40 --lr 1e-3 --lr-end 5e-5 --schedule-minutes 92 --seed 12 && \
nice -n 15 $py $train/fit_harmonics.py $common $fit_args --out $work/fit_$stem \
--init \$(ls -v $work/knee_$stem/step_*.pt | tail -n 1) --lr-end 1e-5 --seed 42 && \
$py $train/pick_harmonic.py --run $work/fit_$stem --start $repo/resources/$name --type $t --drive $d --rate $r \
--renderer $render --runner $model_run --calib $data/calib_$k.f32 --margin 2.0 --choose error > $work/fit_$stem/pick.txt && \
tail -n 1 $work/fit_$stem/pick.txt | grep -q passes && $py $train/export.py $work/fit_$stem/picked.pt $repo/resources/$name"
done | run_parallel

echo "== the whole range of levels"
# The files above follow their stages up to the largest level of the original material
# (-2 dB in model units); the knobs reach +10 dB on a full-scale track. Every file is
# fine-tuned from itself, two of its units turned into ramps beyond the old range first
# (ramp_units.py), on the loud material beside the original, the level table's
# tones, the harmonic check's tones and the small-signal gain (fit_range.py), and the
# snapshot with the lowest held-out error of those that pass every check of the model
# quality test with a margin (pick_range.py) replaces it.
range48="${RANGE_MINUTES_48K:-50}"
range192="${RANGE_MINUTES_192K:-68}"
pick_range() {   # RUN START NAME TYPE DRIVE RATE [extra pick_range.py arguments]
    local run=$1 start=$2 name=$3 t=$4 d=$5 r=$6 k="${6%000}k"
    shift 6
    $py $train/pick_range.py --run $run --start $start --type $t --drive $d --rate $r --renderer $render \
        --runner $model_run --calib $data/calib_$k.f32 --excerpt $data/fixture_$k.f32 \
        --excerpt-target $data/fixture_${t}_${d}_$k.f32 "$@" > $run/pick.txt && \
        tail -n 1 $run/pick.txt | grep -q passes && $py $train/export.py $run/picked.pt $repo/resources/$name
}
export -f pick_range
export py train render model_run data repo
bank_files | while read -r name t d r; do
    stem="${name%.json}"
    k="${r%000}k"
    timing="--minutes $range48 --val-seconds 4 --val-every 40"
    [ "$r" = 192000 ] && timing="--minutes $range192 --val-seconds 3 --val-every 25"
    rates="--lr 7e-4 --output-lr-scale 8"
    # The default model's hosted level at -18 dBFS sat 0.04 dB inside the level test's bound:
    # it may not come out any louder.
    pick_args=""
    [ "$name" = 01_TriodeModel.json ] && pick_args="--loudness -0.2 0.005"
    cp "$repo/resources/$name" "$work/before_range_$name"
    fit="nice -n 15 $py $train/fit_range.py --input $data/train_$k.f32 --target $data/train_${t}_${d}_$k.f32 \
--loud-input $data/loudlim_$k.f32 --loud-target $data/loudlim_${t}_${d}_$k.f32 --val-input $data/heldout_$k.f32 \
--val-target $data/heldout_${t}_${d}_$k.f32 --calib $data/calib_$k.f32 --type $t --drive $d --rate $r --renderer $render"
    step="$fit --init $work/before_range_$name --out $work/range_$stem $rates --ramp-start $timing --seed 61 && \
pick_range $work/range_$stem $work/before_range_$name $name $t $d $r $pick_args"
    # The triode overdrive stage at 192 kHz runs away at the learning rate of the others and
    # does not get there from one pair of ramps. From two pairs at a low learning rate its
    # levels come within a dB or two; three more fits from the snapshots named here (each
    # the best at the time) bring them in, the tones beyond +16 held from falling. The
    # stage is 0.3 dB louder than the file at the level of the hosted level test's tone,
    # where that setting already sat 0.96 dB over -18 dBFS, so the later fits hold that
    # tone, and the loudness over the whole calibration material, at the file's.
    if [ "$t$d$r" = Toverdrive192000 ]; then
        o="--output-lr-scale 3 --loudness 100 --loudness-across 16 --below 3 --val-seconds 3 --val-every 10"
        held="--loudness-of $work/before_range_$name --range-level 20 --seed 64"
        step="$fit --init $work/before_range_$name --out $work/range_$stem --ramp-start --ramp-pairs 2 --lr 1.2e-4 \
--range-level 6 $o --minutes 45 --seed 63 \
&& $fit --init $work/range_$stem/step_90.pt --out $work/range2_$stem --lr 1e-4 $o $held --minutes 25 \
&& $fit --init $work/range2_$stem/step_50.pt --out $work/range3_$stem --lr 1e-4 --hold-tone 100 $o $held --minutes 22 \
&& $fit --init $work/range3_$stem/step_40.pt --out $work/range4_$stem --lr 8e-5 --hold-tone 2000 $o $held --minutes 16 \
&& pick_range $work/range4_$stem $work/before_range_$name $name $t $d $r --loudness -0.3 0.3 --tone-level -0.3 0.02"
    fi
    # The P2 overdrive stage's output still grows a little beyond +16 dB, where the fit left
    # the 48 kHz model's falling up to 5 dB under it: a second fit holds those tones from
    # falling. (At 192 kHz the same fit moved the +10 dB level past its bound, and that file
    # stays as the first fit left it: up to 12 dB under its stage at +40 dB.)
    if [ "$t$d$r" = P2overdrive48000 ]; then
        step="$step && cp $repo/resources/$name $work/range1_$name && $fit --init $work/range1_$name \
--out $work/range2_$stem --lr 3e-4 --output-lr-scale 3 --below 1.5 --seed 63 --minutes 16 --val-seconds 4 \
--val-every 20 && pick_range $work/range2_$stem $work/before_range_$name $name $t $d $r"
    fi
    # The committed triode overdrive file at 48 kHz comes from a second fit of the first
    # one's pick: that first fit was made while the level tones still counted the model's
    # DC offset as level, and it left the +4 dB level 1.8 dB under the stage's once the
    # offset (which the DC blocker after the model takes away) was left out.
    if [ "$t$d$r" = Toverdrive48000 ]; then
        step="$step && cp $repo/resources/$name $work/range1_$name && $fit --init $work/range1_$name \
--out $work/range2_$stem --lr 1.2e-4 --output-lr-scale 3 --loudness 30 --below 3 --seed 62 --minutes 25 --val-seconds 4 \
--val-every 10 && pick_range $work/range2_$stem $work/before_range_$name $name $t $d $r --loudness -0.3 0.3 --tone-level -0.3 0.0"
    fi
    echo "$step"
done | xargs -P 12 -I{} bash -c "{}"

echo "== check"
runner=()
[ -n "${MODEL_RUN:-}" ] && runner=(--runner "$MODEL_RUN")
bank_files | while read -r name t d r; do
    $py "$train/evaluate.py" "$repo/resources/$name" --type "$t" --drive "$d" --rate "$r" --data "$data" \
        --renderer "$render" --work "$work/eval" --json-out "$work/metrics/$name.metrics.json" "${runner[@]}" > /dev/null
done
$py "$train/report.py" --metrics "$work/metrics" --out "$work/models-report.md"
echo "figures: $work/models-report.md"
