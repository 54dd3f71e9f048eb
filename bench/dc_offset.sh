#!/usr/bin/env bash
# What a sound card's DC offset does to each learning method of batchsep: every mixture is
# separated as it is and with an offset of +2 % of full scale at microphone 1 and -3 % at
# microphone 2, and scored by sirscore (mean SIR improvement) and BSS Eval (mir_eval: mean SDR and
# SIR of the images at microphone 1). Also the largest projection-back filter gain learned (the
# bound above which batchsep calls a bin diverged is 32768). Three kinds of data, microphones
# 2.1 cm apart where generated:
#   mixgen's synthetic talkers, 6 s, seeds 1 and 2, RT60 0.15 s;
#   spoken sentences (espeak-ng, two voices), RT60 0.3 s and 0.5 s;
#   the same sentences through the measured office responses of ../shared/data/office-rirs
#   (positions 2 and 7, microphones 1 and 2, 3 cm apart), when that folder is there.
#   bash bench/dc_offset.sh BUILD_DIR
set -euo pipefail
build=$(cd "${1:?usage: bash bench/dc_offset.sh BUILD_DIR}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
rirs=$here/../../shared/data/office-rirs
py=/usr/bin/python3
command -v espeak-ng >/dev/null && command -v sox >/dev/null || { echo "needs espeak-ng and sox" >&2; exit 1; }
work=$(mktemp -d "${TMPDIR:-/tmp}/dc-offset-XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"

# shellcheck source=speech.sh
. "$here/speech.sh"
speak en-us 150 "The quick brown fox jumps over the lazy dog. A journey of a thousand miles begins with a single step. Please call Stella and ask her to bring these things with her from the store." a.raw
speak en-gb+f3 140 "She sells sea shells by the sea shore. The rain in Spain stays mainly in the plain. Six spoons of fresh snow peas, five thick slabs of blue cheese, and maybe a snack for her brother." b.raw

sets=()
for seed in 1 2; do "$build/tools/mixgen" -o "syn$seed" -len 6 -seed "$seed" -rt60 0.15 >/dev/null; sets+=("syn$seed:0.021"); done
for r in 0.3 0.5; do "$build/tools/mixgen" -o "sp$r" -src1 a.raw -src2 b.raw -rt60 "$r" >/dev/null 2>&1; sets+=("sp$r:0.021"); done
if [ -d "$rirs" ]; then
  "$py" "$here/ref/rir_mixture.py" a.raw b.raw "$rirs/source2.wav" "$rirs/source7.wav" 1 2 office
  sets+=("office:0.03")
else
  echo "(no $rirs: measured responses left out)" >&2
fi

# offset PREFIX: PREFIXdc1.raw, PREFIXdc2.raw with +655 and -983 (of 32768) added, saturating
offset() {
  "$py" - "$1" <<'PY'
import sys, numpy as np
p = sys.argv[1]
for m, d in ((1, 655), (2, -983)):
    x = np.fromfile('%s%d.raw' % (p, m), dtype='<i2').astype(np.int32) + d
    np.clip(x, -32768, 32767).astype('<i2').tofile('%sdc%d.raw' % (p, m))
PY
}

printf '%-9s %-22s %-26s %-26s %s\n' mixture method "clean: gain SDR SIR" "offset: gain SDR SIR" "largest filter gain"
for set in "${sets[@]}"; do
  p=${set%%:*} d=${set##*:}
  offset "$p"
  for method in "infomax:-it 200 -mu 0.1" "auxiva:-alg auxiva" "ilrma:-alg ilrma"; do
    name=${method%%:*} args=${method#*:}
    row=""
    for in in "$p" "${p}dc"; do
      # shellcheck disable=SC2086
      "$build/batchsep/batchsep" -q -in1 "${in}1.raw" -in2 "${in}2.raw" -m1 0 -m2 "$d" --solve-perm-doa $args \
        -out sep -mat W.dat >/dev/null 2>&1
      g=$("$build/tools/sirscore" -img "$p" -sep sep | awk '/^mean improvement/ { print $4 }')
      row+=$(printf '%6.1f %s   ' "$g" "$("$py" "$here/ref/bss_eval_raw.py" "$p" sep | awk '{ printf "%5.1f %5.1f", $2, $4 }')")
      [ "$in" = "$p" ] && gain=$("$py" "$here/ref/filter_gain.py" W.dat)
    done
    printf '%-9s %-22s %s %s\n' "$p" "$name $args" "$row" "$gain"
  done
done
