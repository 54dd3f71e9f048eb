#!/usr/bin/env bash
# SIR over time of livesep's two learning methods on generated mixtures, played through the
# virtual sound device with ICA mode from the first hop (key 1) and --solve-perm-doa:
#   infomax (the default) at real time, since what it learns depends on how many passes its worker
#   makes per block; auxiva as fast as it runs, which gives the same output bit for bit as real time
#   (it learns in the loop, frame by frame).
# Mixtures, 12 s each, sources at -40 and +30 degrees, microphones 2.1 cm apart:
#   synthetic talkers (mixgen's built-in sources, seeds 1 .. SEEDS) in a room of RT60 0.15 s, and
#   espeak-ng speech (four pairs of voices and sentences below) in rooms of RT60 0.15, 0.3 and 0.5 s.
# Each output is scored with sirscore against the true images on [0, 1.5) s, [1.5, 3) s, [3, 6) s
# and the last 6 s; per set it prints the mean and the smallest value of every segment. The voices
# are resampled without dither, so that every run scores the same mixtures.
#   bash bench/livesep_sir.sh BUILD_DIR [WORK_DIR]
# Environment: SEEDS (16), METHODS ("infomax auxiva"; a method may carry livesep options after
# colons, e.g. auxiva:-synth:fir), CORES (taskset list for the runs, e.g. 2,3).
set -euo pipefail
build=$(cd "${1:?usage: bash bench/livesep_sir.sh BUILD_DIR [WORK_DIR]}" && pwd)
work=${2:-$(mktemp -d /tmp/livesep_sir.XXXXXX)}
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

syn=() sp15=() sp30=() sp50=()
for s in $(seq 1 "$seeds"); do
  [ -f "syn$s"mix.raw ] || "$build/tools/mixgen" -o "syn$s" -len 12 -rt60 0.15 -seed "$s"
  syn+=("syn$s")
done
for i in 0 1 2 3 4 5 6 7; do
  [ -f "voice$i.raw" ] && continue
  espeak-ng -v "${voices[$i]}" -s $((140 + 5 * i)) -w "voice$i.wav" "${texts[$i]}"
  sox -D "voice$i.wav" -r 16000 -b 16 -e signed -c 1 -t raw "voice$i.raw"
done
for p in 0 1 2 3; do
  for rt in 15 30 50; do
    name="sp${rt}_$p"
    # the shorter voice sets the length; every pair is at least 8 s long
    [ -f "${name}mix.raw" ] || "$build/tools/mixgen" -o "$name" -len 12 -rt60 "0.$rt" \
      -src1 "voice$((2 * p)).raw" -src2 "voice$((2 * p + 1)).raw"
    eval "sp$rt+=(\"\$name\")"
  done
done

# score PREFIX OUT FROM TO: mean SIR improvement of channel 0 on [FROM, TO) seconds
score() {
  local cut="cut_$1"
  mkdir -p "$cut"
  for f in "$1"img*.raw; do head -c "$(awk -v t="$4" 'BEGIN { printf "%d", t * 32000 }')" "$f" >"$cut/$f"; done
  "$build/tools/sirscore" -img "$cut/$1" -live "$2" -ch 0 -mic 1 -delay 256 -skip "$3" 2>/dev/null |
    sed -n 's/^mean improvement = \(.*\) dB$/\1/p'
}

run() {  # run METHOD PREFIX OUT; METHOD is a name, then livesep's options for it after colons
  local args=(--solve-perm-doa -q) speed=1 extra
  IFS=: read -r -a extra <<<"$1"
  if [ "${extra[0]}" = auxiva ]; then args+=(-alg auxiva); speed=0; fi
  args+=("${extra[@]:1}")
  rm -f "$3"
  printf 1 >key
  "${display[@]}" "${pin[@]}" env LD_PRELOAD="$build/tools/vdsp/libvdsp.so" VDSP_IN="$2mix.raw" VDSP_OUT="$3" \
    VDSP_SPEED=$speed "$build/livesep/livesep" "${args[@]}" <key 2>/dev/null || true
}

printf '%-16s %-9s %8s %8s %8s %8s   (dB, mean / smallest over the set)\n' method set 0-1.5s 1.5-3s 3-6s last6s
for method in $methods; do
  for set in syn sp15 sp30 sp50; do
    eval "mixes=(\"\${$set[@]}\")"
    rows=""
    for m in "${mixes[@]}"; do
      out="out_${method}_$m.raw"
      run "$method" "$m" "$out"
      len=$(awk -v b="$(stat -c %s "$m"img11.raw)" 'BEGIN { printf "%.4f", b / 32000 }')
      last=$(awk -v l="$len" 'BEGIN { printf "%.4f", l - 6 }')
      rows+="$(score "$m" "$out" 0 1.5) $(score "$m" "$out" 1.5 3) $(score "$m" "$out" 3 6) $(score "$m" "$out" "$last" "$len")"$'\n'
      echo "$method $m $(tail -n 1 <<<"${rows%$'\n'}")" >>per_mixture.txt
    done
    awk -v method="$method" -v set="$set" 'NF == 4 {
        for (i = 1; i <= 4; i++) { s[i] += $i; if (n == 0 || $i < lo[i]) lo[i] = $i } n++ }
      END { printf "%-16s %-9s", method, set " (" n ")"
        for (i = 1; i <= 4; i++) printf " %8s", sprintf("%.1f/%.1f", s[i] / n, lo[i]); printf "\n" }' <<<"$rows"
  done
done
echo "per mixture: $work/per_mixture.txt"
