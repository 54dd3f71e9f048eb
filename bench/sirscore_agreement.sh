#!/usr/bin/env bash
# sirscore's BSS Eval figures beside mir_eval's (Debian's python3-mir-eval, through
# bench/ref/mir_eval_scores.py), on 3 s mixtures, sources at -40 and +30 degrees, microphones
# 2.1 cm apart, separated by batchsep:
#   mixgen's synthetic talkers in the free field and at RT60 0.3 s, espeak-ng speech at RT60
#   0.5 s, the same speech with a near talker (0.4 m and 1.5 m, RT60 0.3 s) and through measured
#   office responses (../shared/data/office-rirs, microphones 6 cm apart; left out when absent),
#   each through auxiva, ilrma and tuned infomax; and per kind the criteria "images" once.
# Prints per case the largest difference of SDR, SIR, SAR (and ISR) over the two sources, and
# the time of each scorer.
#   bash bench/sirscore_agreement.sh BUILD_DIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:?usage: bash bench/sirscore_agreement.sh BUILD_DIR}" && pwd)
command -v espeak-ng >/dev/null && command -v sox >/dev/null || { echo "needs espeak-ng and sox" >&2; exit 1; }
/usr/bin/python3 -c 'import mir_eval.separation' || { echo "needs mir_eval for /usr/bin/python3" >&2; exit 1; }
work=$(mktemp -d "${TMPDIR:-/tmp}/sirscore-agreement-XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"

espeak-ng -v en-us -s 150 -w a.wav "The quick brown fox jumps over the lazy dog."
espeak-ng -v en-gb+f3 -s 140 -w b.wav "She sells sea shells by the sea shore."
for v in a b; do sox -q -D -G $v.wav -r 16000 -b 16 -e signed -c 1 -t raw $v.raw; done
"$build/tools/mixgen" -o synfree -len 3 -seed 1 >/dev/null
"$build/tools/mixgen" -o synroom -len 3 -seed 2 -rt60 0.3 >/dev/null
"$build/tools/mixgen" -o speech -len 3 -src1 a.raw -src2 b.raw -rt60 0.5 >/dev/null
"$build/tools/mixgen" -o near -len 3 -src1 a.raw -src2 b.raw -rt60 0.3 -dist1 0.4 -dist2 1.5 >/dev/null
mixes=(synfree synroom speech near)
rirs=$here/../../shared/data/office-rirs
if [ -f "$rirs/source2.wav" ]; then
  "$build/tools/mixgen" -o office -len 3 -src1 a.raw -src2 b.raw -rir1 "$rirs/source2.wav" \
    -rir2 "$rirs/source7.wav" -rirch 1,3 >/dev/null
  mixes+=(office)
else
  echo "no $rirs: the measured room is left out" >&2
fi

now() { date +%s%N; }
printf '%-9s %-30s %-7s %9s %9s %9s %9s %8s %8s\n' mixture batchsep criteria "|dSDR|" "|dSIR|" "|dSAR|" "|dISR|" "ours s" "mir s"
for mix in "${mixes[@]}"; do
  # 1024-sample frames throughout, so that every raw output is 512 samples late.
  for alg in "-alg auxiva -fft 1024 -wsize 1024" "-alg ilrma -fft 1024 -wsize 1024" "-it 200 -mu 0.1"; do
    # shellcheck disable=SC2086
    "$build/batchsep/batchsep" -q -in1 ${mix}1.raw -in2 ${mix}2.raw $alg --solve-perm-doa -out sep >/dev/null 2>&1
    crits=(sources)
    [ "${alg#-alg auxiva}" != "$alg" ] && crits+=(images)
    for crit in "${crits[@]}"; do
      flag=""
      [ "$crit" = images ] && flag=-images
      t0=$(now)
      "$build/tools/sirscore" -img $mix -sep sep -delay 512 -json $flag >ours.json
      t1=$(now)
      /usr/bin/python3 "$here/ref/mir_eval_scores.py" $mix sep 1 512 0 $crit >ref.json
      t2=$(now)
      /usr/bin/python3 - "$mix" "$alg" "$crit" "$(( (t1 - t0) / 1000000 ))" "$(( (t2 - t1) / 1000000 ))" <<'EOF'
import json, sys
mix, alg, crit, tours, tref = sys.argv[1:]
ours, ref = json.load(open("ours.json")), json.load(open("ref.json"))
assert [s["output"] - 1 for s in ours["sources"]] == ref["perm"], (ours["permutation"], ref["perm"])
cells = []
for key in ("sdr", "sir", "sar", "isr"):
    if key not in ref:
        cells.append("-")
        continue
    cells.append("%.6f" % max(abs(s[key] - r) for s, r in zip(ours["sources"], ref[key])))
print("%-9s %-30s %-7s %9s %9s %9s %9s %8.2f %8.2f" % (mix, alg, crit, *cells, int(tours) / 1e3, int(tref) / 1e3))
EOF
    done
  done
done
