#!/usr/bin/env bash
# SIR and SDR over time of livesep's learning methods, played through the virtual sound device
# with ICA mode from the first hop (key 1) and --solve-perm-doa:
#   infomax (the default) at real time, since what it learns depends on how many passes its worker
#   makes per block; auxiva as fast as it runs, which gives the same output bit for bit as real time
#   (it learns in the loop, frame by frame); ref, the online AuxIVA reference in numpy
#   (bench/ref/online_auxiva.py, same frames, start and forgetting factor).
# Mixtures, 12 s at most (as long as the shorter sentence for speech):
#   syn      mixgen's built-in talkers (seeds 1 .. SEEDS) at -40 and +30 degrees, microphones
#            2.1 cm apart, room of RT60 0.15 s; syn0 the same in free field;
#   sp15/30/50  espeak-ng speech (four pairs of voices and sentences below), same geometry, rooms
#            of RT60 0.15, 0.3 and 0.5 s; sp0 in free field, wide0 there 5 cm apart;
#   near     the same speech pairs, RT60 0.3 s, a near talker at 0.4 m and a far one at 1.5 m;
#   wide     the same speech pairs, RT60 0.3 s, microphones 5 cm apart (aliasing from 3.4 kHz;
#            livesep's -m2 follows);
#   office   the same speech pairs through measured office responses (../shared/data/office-rirs,
#            left out when absent), cut to their first 100 ms, loudspeaker
#            positions 1+6, 2+3, 4+9, 7+6 (at least 35 degrees apart), each with microphone 1 and
#            microphone 2, 3 or 4 (3, 6, 9 cm; livesep's -m2 follows): 12 mixtures (office_rirs.sh).
# Each output is scored with sirscore (SIR improvement) against the true images on [0, 1.5) s,
# [1.5, 3) s, [3, 6) s and the last 6 s, and with BSS Eval (mir_eval, bench/ref/segment_sdr.py)
# for its SDR on [0, 1.5) s and the last 6 s; per set it prints the median and the smallest value
# of every column. The voices are resampled without dither, so that every run scores the same
# mixtures.
#   bash bench/livesep_sir.sh BUILD_DIR [WORK_DIR]
# Environment: SEEDS (16), METHODS ("infomax auxiva"; a method may carry livesep options after
# colons, e.g. auxiva:-synth:fir), SETS ("syn sp15 sp30 sp50 near wide office"; syn0, sp0 and
# wide0 on request), SDR (1; 0 leaves BSS Eval out), CORES (taskset list for the runs, e.g.
# 2,3), LIVESEP (another livesep build to run on the same mixtures, with this build's tools and
# virtual device).
set -euo pipefail
build=$(cd "${1:?usage: bash bench/livesep_sir.sh BUILD_DIR [WORK_DIR]}" && pwd)
work=${2:-$(mktemp -d /tmp/livesep_sir.XXXXXX)}
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
livesep=${LIVESEP:-$build/livesep/livesep}
mkdir -p "$work"
cd "$work"
seeds=${SEEDS:-16}
methods=${METHODS:-infomax auxiva}
pin=()
[ -n "${CORES:-}" ] && pin=(taskset -c "$CORES")
display=()
[ -z "${DISPLAY:-}" ] && display=(xvfb-run -a -s "-screen 0 640x480x24")

texts=(
  "Please call Stella. Ask her to bring these things with her from the store: six spoons of fresh snow peas, five thick slabs of blue cheese, and maybe a snack for her brother Bob."
  "We also need a small plastic snake and a big toy frog for the kids. She can scoop these things into three red bags, and we will go meet her Wednesday at the train station."
  "When the sunlight strikes raindrops in the air, they act as a prism and form a rainbow. The rainbow is a division of white light into many beautiful colors."
  "These take the shape of a long round arch, with its path high above, and its two ends apparently beyond the horizon. There is, according to legend, a boiling pot of gold at one end."
  "People look, but no one ever finds it. When a man looks for something beyond his reach, his friends say he is looking for the pot of gold at the end of the rainbow."
  "Throughout the centuries people have explained the rainbow in various ways. Some have accepted it as a miracle without physical explanation."
  "The birch canoe slid on the smooth planks. Glue the sheet to the dark blue background. It is easy to tell the depth of a well. These days a chicken leg is a rare dish."
  "Rice is often served in round bowls. The juice of lemons makes fine punch. The box was thrown beside the parked truck. The hogs were fed chopped corn and garbage."
)
voices=(en-us en-gb+f3 en-us+m3 en-gb-scotland+f2 en-us+f4 en-gb+m2 en-us+m1 en-gb+f1)

syn=() syn0=() sp0=() sp15=() sp30=() sp50=()
for s in $(seq 1 "$seeds"); do
  [ -f "syn$s"mix.raw ] || "$build/tools/mixgen" -o "syn$s" -len 12 -rt60 0.15 -seed "$s"
  syn+=("syn$s")
  [ -f "syn0_$s"mix.raw ] || "$build/tools/mixgen" -o "syn0_$s" -len 12 -seed "$s"
  syn0+=("syn0_$s")
done
for i in 0 1 2 3 4 5 6 7; do
  [ -f "voice$i.raw" ] && continue
  espeak-ng -v "${voices[$i]}" -s $((140 + 5 * i)) -w "voice$i.wav" "${texts[$i]}"
  sox -D "voice$i.wav" -r 16000 -b 16 -e signed -c 1 -t raw "voice$i.raw"
done
for p in 0 1 2 3; do
  for rt in 0 15 30 50; do
    name="sp${rt}_$p"
    # the shorter voice sets the length; every pair is at least 8 s long
    [ -f "${name}mix.raw" ] || "$build/tools/mixgen" -o "$name" -len 12 -rt60 "0.$rt" \
      -src1 "voice$((2 * p)).raw" -src2 "voice$((2 * p + 1)).raw"
    eval "sp$rt+=(\"\$name\")"
  done
done

near=() wide=() wide0=() office=()
for p in 0 1 2 3; do
  name="near_$p"
  [ -f "${name}mix.raw" ] || "$build/tools/mixgen" -o "$name" -len 12 -rt60 0.3 -dist1 0.4 -dist2 1.5 \
    -src1 "voice$((2 * p)).raw" -src2 "voice$((2 * p + 1)).raw" 2>/dev/null
  near+=("$name")
  name="wide_$p"
  [ -f "${name}mix.raw" ] || "$build/tools/mixgen" -o "$name" -len 12 -rt60 0.3 -m2 0.05 \
    -src1 "voice$((2 * p)).raw" -src2 "voice$((2 * p + 1)).raw"
  wide+=("$name")
  name="wide0_$p"
  [ -f "${name}mix.raw" ] || "$build/tools/mixgen" -o "$name" -len 12 -m2 0.05 \
    -src1 "voice$((2 * p)).raw" -src2 "voice$((2 * p + 1)).raw"
  wide0+=("$name")
done
rirs=$here/../../shared/data/office-rirs
if [ -f "$rirs/source1.wav" ]; then
  bash "$here/office_rirs.sh" cut .
  i=0
  # With microphone 1, the second microphone of each pair: 3, 6 and 9 cm from it.
  for pos in $(bash "$here/office_rirs.sh" pairs | tr ' ' ','); do
    for ch in 2 3 4; do
      p=$((i % 4))
      i=$((i + 1))
      name="office_${pos/,/_}_$ch"
      [ -f "${name}mix.raw" ] || "$build/tools/mixgen" -o "$name" -len 12 -rir1 "rir${pos%,*}.wav" \
        -rir2 "rir${pos#*,}.wav" -rirch "1,$ch" -src1 "voice$((2 * p)).raw" -src2 "voice$((2 * p + 1)).raw" 2>/dev/null
      office+=("$name")
    done
  done
else
  echo "no office responses in $rirs: the office set is left out" >&2
fi

# score PREFIX OUT FROM TO: mean SIR improvement of channel 0 on [FROM, TO) seconds
score() {
  local cut="cut_$1"
  mkdir -p "$cut"
  for f in "$1"img*.raw; do head -c "$(awk -v t="$4" 'BEGIN { printf "%d", t * 32000 }')" "$f" >"$cut/$f"; done
  "$build/tools/sirscore" -img "$cut/$1" -live "$2" -ch 0 -mic 1 -delay 256 -skip "$3" 2>/dev/null |
    sed -n 's/^mean improvement = \(.*\) dB$/\1/p'
}

sdr() {  # sdr PREFIX OUT FROM TO: SDR of channel 0 on [FROM, TO) seconds
  if [ "${SDR:-1}" = 1 ]; then /usr/bin/python3 "$here/ref/segment_sdr.py" "$1" "$2" "$3" "$4" | cut -d' ' -f1
  else echo nan; fi
}

run() {  # run METHOD PREFIX OUT EXTRA...; METHOD is a name, then livesep's options after colons
  local args=(--solve-perm-doa -q) speed=1 extra
  IFS=: read -r -a extra <<<"$1"
  rm -f "$3"
  if [ "${extra[0]}" = ref ]; then
    local spacing=0.021
    [ "${4:-}" = -m2 ] && spacing=$5
    /usr/bin/python3 "$here/ref/online_auxiva.py" "$2mix.raw" "$3" --spacing "$spacing"
    return
  fi
  if [ "${extra[0]}" = auxiva ]; then args+=(-alg auxiva); speed=0; fi
  args+=("${extra[@]:1}" "${@:4}")
  printf 1 >key
  "${display[@]}" "${pin[@]}" env LD_PRELOAD="$build/tools/vdsp/libvdsp.so" VDSP_IN="$2mix.raw" VDSP_OUT="$3" \
    VDSP_SPEED=$speed "$livesep" "${args[@]}" <key 2>/dev/null || true
}

printf '%-16s %-10s %10s %10s %10s %10s %10s %10s\n' method set 0-1.5s 1.5-3s 3-6s last6s SDR0-1.5 SDRlast6
echo "(SIR improvement and SDR in dB, median / smallest over the set)"
for method in $methods; do
  for set in ${SETS:-syn sp15 sp30 sp50 near wide office}; do
    eval "mixes=(\"\${$set[@]}\")"
    [ "${#mixes[@]}" -gt 0 ] || continue
    rows=""
    for m in "${mixes[@]}"; do
      setargs=()
      # office_POS_POS_MIC: microphone MIC stands 3 (MIC - 1) cm from microphone 1
      [ "$set" = office ] && setargs=(-m2 "0.0$((3 * (${m##*_} - 1)))")
      case $set in wide | wide0) setargs=(-m2 0.05) ;; esac
      out="out_${method}_$m.raw"
      run "$method" "$m" "$out" "${setargs[@]}"
      len=$(awk -v b="$(stat -c %s "$m"img11.raw)" 'BEGIN { printf "%.4f", b / 32000 }')
      last=$(awk -v l="$len" 'BEGIN { printf "%.4f", l - 6 }')
      rows+="$(score "$m" "$out" 0 1.5) $(score "$m" "$out" 1.5 3) $(score "$m" "$out" 3 6) $(score "$m" "$out" "$last" "$len")"
      rows+=" $(sdr "$m" "$out" 0 1.5) $(sdr "$m" "$out" "$last" "$len")"$'\n'
      echo "$method $m $(tail -n 1 <<<"${rows%$'\n'}")" >>per_mixture.txt
    done
    awk -v method="$method" -v set="$set" 'BEGIN { n = 0 } NF == 6 { for (i = 1; i <= 6; i++) v[i, n] = $i; n++ }
      END { printf "%-16s %-10s", method, set " (" n ")"
        for (i = 1; i <= 6; i++) {
          for (j = 0; j < n; j++) c[j] = v[i, j] + 0
          for (j = 1; j < n; j++) for (k = j; k > 0 && c[k - 1] > c[k]; k--) { t = c[k]; c[k] = c[k - 1]; c[k - 1] = t }
          med = n % 2 ? c[(n - 1) / 2] : (c[n / 2 - 1] + c[n / 2]) / 2
          printf " %10s", sprintf("%.1f/%.1f", med, c[0]) }
        printf "\n" }' <<<"$rows"
  done
done
echo "per mixture: $work/per_mixture.txt"
