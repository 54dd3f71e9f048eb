#!/usr/bin/env bash
# Median BSS Eval SIR and SDR improvement (sirscore -json, which agrees with mir_eval) of
# batchsep settings and of plain numpy references (bench/ref/iva_ref.py) on four kinds of data,
# side by side:
#   talkers   mixgen's synthetic talkers, 10 s, seeds 1 to 3, free field, RT60 0.15 s and 0.3 s,
#             microphones 2.1 cm apart, sources at -40 and +30 degrees (9 mixtures);
#   speech    espeak-ng sentences (two pairs of voices) through mixgen's rooms of RT60 0.15, 0.3
#             and 0.5 s, microphones 2.1 cm apart, talkers 1 m away (plane waves; 6 mixtures);
#   near      the same with the talkers 0.4 m away (-dist1 0.4 -dist2 0.4; 6 mixtures);
#   measured  the same sentences through the measured office responses of ../shared/data/office-rirs,
#             cut to their first 100 ms (the rest is the measurement's noise floor; below)
#             (mixgen -rir1/-rir2/-rirch: loudspeaker positions 1+6, 2+3, 4+9 and 7+6, microphone
#             pairs 3, 6 and 9 cm apart, 12 mixtures).
# Every source is scored at microphone 1 against its true image there.
#   bash bench/measured_rooms.sh BUILD_DIR [ROW ...]
# A ROW is one word: batchsep options (quoted), or ref:auxiva:ITERATIONS / ref:ilrma:ITERATIONS for
# the references. -m1/-m2 are set per mixture; without rows, the rows of the README's table.
# KINDS="talkers speech near measured" picks kinds; BENCH_WORK=DIR keeps the mixtures there for reuse;
# BATCHSEP=PATH runs another batchsep build on the same mixtures. identity1024.dat, the identity at
# FFT size 1024, is written into the working folder for rows with -init.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:?usage: bash bench/measured_rooms.sh BUILD_DIR [ROW ...]}" && pwd)
shift
rirs=$(cd "$here/../../shared/data/office-rirs" 2>/dev/null && pwd || true)
command -v espeak-ng >/dev/null && command -v sox >/dev/null || { echo "needs espeak-ng and sox" >&2; exit 1; }
/usr/bin/python3 -c 'import numpy, scipy' 2>/dev/null || { echo "needs /usr/bin/python3 with numpy and scipy" >&2; exit 1; }
kinds=${KINDS:-talkers speech near measured}
if [ -n "${BENCH_WORK:-}" ]; then
  work=$BENCH_WORK
  mkdir -p "$work"
else
  work=$(mktemp -d "${TMPDIR:-/tmp}/measured-rooms-XXXXXX")
  trap 'rm -rf "$work"' EXIT
fi
cd "$work"

# shellcheck source=speech.sh
. "$here/speech.sh"
# the sentences of bench/separation_table.sh, kept where a BENCH_WORK folder holds them already
[ -s a.raw ] || speak en-us 150 "The quick brown fox jumps over the lazy dog. A journey of a thousand miles begins with a single step. Please call Stella and ask her to bring these things with her from the store." a.raw
[ -s b.raw ] || speak en-gb+f3 140 "She sells sea shells by the sea shore. The rain in Spain stays mainly in the plain. Six spoons of fresh snow peas, five thick slabs of blue cheese, and maybe a snack for her brother." b.raw
[ -s c.raw ] || speak en-us+f2 155 "It was a bright cold day in April, and the clocks were striking thirteen. Winston Smith slipped quickly through the glass doors of Victory Mansions." c.raw
[ -s d.raw ] || speak en-gb-scotland+m3 145 "Call me Ishmael. Some years ago, never mind how long precisely, having little or no money in my purse, I thought I would sail about a little." d.raw

# The identity in every bin at FFT size 1024 as a filter file (-init identity1024.dat): rows, columns,
# bins, 16 bytes each.
awk 'BEGIN { for (r = 0; r < 2; r++) for (c = 0; c < 2; c++) for (f = 0; f < 1024; f++) print (r == c) }' |
  while read -r v; do
    if [ "$v" = 1 ]; then printf '\x00\x00\x00\x00\x00\x00\xf0\x3f\x00\x00\x00\x00\x00\x00\x00\x00'
    else printf '\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00'; fi
  done >identity1024.dat

# mixtures: one line per mixture, "KIND PREFIX MIC2_POSITION"
: >mixtures
rt() { [ "$1" = 0 ] || echo "-rt60 $1"; }
for k in $kinds; do
  case $k in
    talkers)
      for seed in 1 2 3; do
        for r in 0 0.15 0.3; do
          p=syn${seed}_$r
          [ -s "${p}img22.raw" ] || "$build/tools/mixgen" -o "$p" -len 10 -seed "$seed" $(rt $r) >/dev/null
          echo "talkers $p 0.021" >>mixtures
        done
      done ;;
    speech | near)
      dist=""
      [ "$k" = near ] && dist="-dist1 0.4 -dist2 0.4"
      for r in 0.15 0.3 0.5; do
        for v in A B; do
          p=sp${v}_${k}_$r
          s1=a.raw s2=b.raw
          [ "$v" = B ] && s1=c.raw s2=d.raw
          # shellcheck disable=SC2086
          [ -s "${p}img22.raw" ] || "$build/tools/mixgen" -o "$p" -src1 $s1 -src2 $s2 $(rt $r) $dist >/dev/null
          echo "$k $p 0.021" >>mixtures
        done
      done ;;
    measured)
      if [ -z "$rirs" ]; then
        echo "measured: ../shared/data/office-rirs is absent, skipped" >&2
        continue
      fi
      # cut to their decay, in pairs of positions far enough apart (bench/office_rirs.sh says why)
      bash "$here/office_rirs.sh" cut .
      i=0
      mapfile -t pairs < <(bash "$here/office_rirs.sh" pairs)
      for pair in "${pairs[@]}"; do
        read -r pa pb <<<"$pair"
        for ch in 2 3 4; do
          p=rirt${pa}_${pb}_$ch
          s1=a.raw s2=b.raw
          [ $((i % 2)) = 1 ] && s1=c.raw s2=d.raw
          i=$((i + 1))
          [ -s "${p}img22.raw" ] ||
            "$build/tools/mixgen" -o "$p" -src1 $s1 -src2 $s2 -rir1 "rir$pa.wav" \
              -rir2 "rir$pb.wav" -rirch "1,$ch" >/dev/null
          echo "measured $p 0.0$((3 * (ch - 1)))" >>mixtures
        done
      done ;;
  esac
done

# Separates and scores every mixture with one row: one line per mixture, its kind and the
# scorer's report (sirscore -json, BSS Eval of both sources at microphone 1, best output order).
separate() {  # separate ROW TAG
  local kind p m2 fft method it out
  while read -r kind p m2; do
    out=out_$2_$p
    case $1 in
      ref:*)
        IFS=: read -r _ method it <<<"$1"
        /usr/bin/python3 "$here/ref/iva_ref.py" "$method" "$it" "$p" "$out"
        fft=0 ;;
      *)
        # The listing names the FFT size, which sets the raw outputs' delay (a method may choose it).
        # shellcheck disable=SC2086
        fft=$("${BATCHSEP:-$build/batchsep/batchsep}" -in1 "${p}1.raw" -in2 "${p}2.raw" -m1 0 -m2 "$m2" $1 \
              -out "$out" 2>/dev/null | awk '/^FFT size/ { print $4 }') ;;
    esac
    echo "$kind $("$build/tools/sirscore" -img "$p" -sep "$out" -delay $((fft / 2)) -json | tr -d '\n')"
    rm -f "$out"??.raw
  done <mixtures
}

summary() {  # median per kind of the sources' SIR and SDR improvements
  /usr/bin/python3 -c '
import json, sys, statistics
kinds = sys.argv[1].split()
got = {}
for line in sys.stdin:
    k, report = line.split(" ", 1)
    for s in json.loads(report)["sources"]:
        got.setdefault(k, ([], []))
        got[k][0].append(s["improvement"]["sir"]); got[k][1].append(s["improvement"]["sdr"])
cells = []
for k in kinds:
    if k in got:
        cells.append("%6.1f %6.1f" % (statistics.median(got[k][0]), statistics.median(got[k][1])))
    else:
        cells.append("%6s %6s" % ("-", "-"))
print(" | ".join(cells))' "$kinds"
}

echo "median improvement in dB over the sources of each kind's mixtures, SIR then SDR (BSS Eval, sirscore -json)"
printf '%-56s' "row"
for k in $kinds; do printf ' | %-13s' "$k"; done
echo
rows=("$@")
# the defaults, auxiva without its short-frame front end and ilrma with one, the other synthesis,
# the defaults of earlier versions (128 ms frames, then 64 ms; none had the front end)
[ ${#rows[@]} -gt 0 ] || rows=("-alg auxiva --solve-perm-doa" "-alg ilrma --solve-perm-doa" \
                               "-alg auxiva --solve-perm-doa -wpe 0" "-alg ilrma --solve-perm-doa -wpe 16" \
                               "-alg auxiva --solve-perm-doa -wpe 0 -synth stft" "-alg ilrma --solve-perm-doa -synth stft" \
                               "-alg auxiva --solve-perm-doa -wpe 0 -fft 2048 -wsize 2048 -synth stft" \
                               "-alg ilrma --solve-perm-doa -fft 2048 -wsize 2048 -it 5" \
                               "-alg auxiva --solve-perm-doa -wpe 0 -fft 1024 -wsize 1024" \
                               "-alg ilrma --solve-perm-doa -fft 1024 -wsize 1024 -it 5" \
                               "ref:auxiva:50" "ref:ilrma:100")
n=0
for row in "${rows[@]}"; do
  n=$((n + 1))
  printf '%-56s | %s\n' "$row" "$(separate "$row" "r$n" | summary)"
done
