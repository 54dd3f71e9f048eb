#!/usr/bin/env bash
# How well and how fast each learning method of batchsep separates: the mean SIR improvement
# (sirscore's SIR lines) and beside it the mean improvement of BSS Eval's SDR (sirscore -json) on
# generated mixtures, microphones 2.1 cm apart, sources at -40 and +30 degrees:
#   mixgen's synthetic talkers, 10 s, seeds 1 to 3, free field and RT60 0.15 s and 0.3 s;
#   spoken sentences (espeak-ng, two pairs of voices, about 10 s), free field and RT60 0.3 s and 0.5 s;
# and the median wall time of 5 runs on 10 s (seed 1, RT60 0.15 s) on two cores (taskset -c 0,1).
#   bash bench/separation_table.sh BUILD_DIR [OPTIONS ...]
# Each OPTIONS (one word, quoted) is one row of batchsep options; without any, the rows of the
# README's table. An option naming a file (-init) is read from this script's working folder, where
# identity.dat (the identity at FFT size 1024) is written.
set -euo pipefail
bench=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:?usage: bash bench/separation_table.sh BUILD_DIR [OPTIONS ...]}" && pwd)
shift
command -v espeak-ng >/dev/null && command -v sox >/dev/null || { echo "needs espeak-ng and sox" >&2; exit 1; }
work=$(mktemp -d "${TMPDIR:-/tmp}/separation-table-XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"

# shellcheck source=speech.sh
. "$bench/speech.sh"
speak en-us 150 "The quick brown fox jumps over the lazy dog. A journey of a thousand miles begins with a single step. Please call Stella and ask her to bring these things with her from the store." a.raw
speak en-gb+f3 140 "She sells sea shells by the sea shore. The rain in Spain stays mainly in the plain. Six spoons of fresh snow peas, five thick slabs of blue cheese, and maybe a snack for her brother." b.raw
speak en-us+f2 155 "It was a bright cold day in April, and the clocks were striking thirteen. Winston Smith slipped quickly through the glass doors of Victory Mansions." c.raw
speak en-gb-scotland+m3 145 "Call me Ishmael. Some years ago, never mind how long precisely, having little or no money in my purse, I thought I would sail about a little." d.raw

rt() { [ "$1" = 0 ] || echo "-rt60 $1"; }
for seed in 1 2 3; do
  for r in 0 0.15 0.3; do "$build/tools/mixgen" -o "syn${seed}_$r" -len 10 -seed "$seed" $(rt $r) >/dev/null; done
done
for r in 0 0.3 0.5; do
  "$build/tools/mixgen" -o "spA_$r" -src1 a.raw -src2 b.raw $(rt $r) >/dev/null
  "$build/tools/mixgen" -o "spB_$r" -src1 c.raw -src2 d.raw $(rt $r) >/dev/null
done

# The identity in every bin at FFT size 1024, as a filter file: rows, columns, bins; 16 bytes each.
awk 'BEGIN { for (r = 0; r < 2; r++) for (c = 0; c < 2; c++) for (f = 0; f < 1024; f++) print (r == c) }' |
  while read -r v; do
    if [ "$v" = 1 ]; then printf '\x00\x00\x00\x00\x00\x00\xf0\x3f\x00\x00\x00\x00\x00\x00\x00\x00'
    else printf '\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00'; fi
  done >identity.dat

groups=("syn*_0" "syn*_0.15" "syn*_0.3" "sp?_0" "sp?_0.3" "sp?_0.5")
# "SIR/SDR": mean SIR and SDR improvements over the mixtures of one group
score() {  # score "OPTIONS" GROUP
  local args=$1 fft sir=0 sdr=0 n=0 p json
  for p in $(ls $2img11.raw | sed 's/img11.raw$//'); do
    # The listing names the FFT size, which sets the raw outputs' delay (a method may choose it).
    # shellcheck disable=SC2086
    fft=$("$build/batchsep/batchsep" -in1 "${p}1.raw" -in2 "${p}2.raw" $args -out sep 2>/dev/null |
          awk '/^FFT size/ { print $4 }')
    json=$("$build/tools/sirscore" -img "$p" -sep sep -delay $((fft / 2)) -json -sir64)
    # the SIR lines' mean improvement: the mean over the sources of their "sir64" improvements
    sir=$(sed -n 's/.*"sir64": {[^}]*"improvement": \([-0-9.]*\)}.*/\1/p' <<<"$json" |
          awk -v a="$sir" '{ s += $1; n++ } END { print a + s / n }')
    sdr=$(sed -n 's/^ "mean": .*"improvement": {"sdr": \([-0-9.]*\),.*/\1/p' <<<"$json" |
          awk -v a="$sdr" '{ print a + $1 }')
    n=$((n + 1))
  done
  awk -v a="$sir" -v b="$sdr" -v n="$n" 'BEGIN { printf "%5.1f/%-5.1f", a / n, b / n }'
}
wall() {  # median of 5 wall times in seconds
  local t times=() t0 t1
  # shellcheck disable=SC2086
  taskset -c 0,1 "$build/batchsep/batchsep" -q -in1 syn1_0.151.raw -in2 syn1_0.152.raw $1 -out w >/dev/null 2>&1
  for _ in 1 2 3 4 5; do
    t0=$(date +%s%N)
    # shellcheck disable=SC2086
    taskset -c 0,1 "$build/batchsep/batchsep" -q -in1 syn1_0.151.raw -in2 syn1_0.152.raw $1 -out w >/dev/null 2>&1
    t1=$(date +%s%N)
    times+=($(( (t1 - t0) / 1000 )))
  done
  t=$(printf '%s\n' "${times[@]}" | sort -n | sed -n 3p)
  awk -v us="$t" 'BEGIN { printf "%.3f", us / 1e6 }'
}

echo "mean SIR/SDR improvement in dB; synthetic talkers (3 seeds) | espeak-ng speech (2 pairs); wall s on 10 s, 2 cores"
printf '%-58s %11s %11s %11s | %11s %11s %11s | %6s\n' "batchsep options" "free" "0.15s" "0.3s" "free" "0.3s" "0.5s" "wall"
rows=("$@")
# the IVA methods at their defaults, auxiva without its short-frame front end and ilrma with one,
# with the other synthesis, and at the defaults of earlier versions (128 ms frames: auxiva per bin,
# ilrma 5 iterations; 64 ms frames through the taps; none had the front end)
[ ${#rows[@]} -gt 0 ] || rows=("--solve-perm-doa" \
                               "-it 200 -mu 0.1 --solve-perm-doa" \
                               "-alg auxiva --solve-perm-doa" \
                               "-alg ilrma --solve-perm-doa" \
                               "-alg auxiva --solve-perm-doa -wpe 0" \
                               "-alg ilrma --solve-perm-doa -wpe 16" \
                               "-alg auxiva --solve-perm-doa -wpe 0 -synth stft" \
                               "-alg ilrma --solve-perm-doa -synth stft" \
                               "-alg auxiva --solve-perm-doa -wpe 0 -fft 2048 -wsize 2048 -synth stft" \
                               "-alg ilrma --solve-perm-doa -fft 2048 -wsize 2048 -it 5" \
                               "-alg auxiva --solve-perm-doa -wpe 0 -fft 1024 -wsize 1024" \
                               "-alg ilrma --solve-perm-doa -fft 1024 -wsize 1024 -it 5" \
                               "-it 200 -mu 0.1 --solve-perm-doa -fft 2048 -wsize 2048")
for args in "${rows[@]}"; do
  row=""
  for g in "${groups[@]}"; do
    row="$row $(score "$args" "$g")"
    [ "$g" = "syn*_0.3" ] && row="$row |"
  done
  printf '%-58s %s | %6s\n' "$args" "$row" "$(wall "$args")"
done
