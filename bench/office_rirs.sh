#!/usr/bin/env bash
# The measured office responses (../shared/data/office-rirs) as the benchmarks mix with them, one
# definition for every script that uses them.
#   bash bench/office_rirs.sh cut DIR    writes DIR/rir1.wav ... DIR/rir9.wav, each response cut
#                                        (kept where it is there already)
#   bash bench/office_rirs.sh pairs      prints the pairs of loudspeaker positions, one "A B" a line
# Status 1 with one line on stderr where the responses are absent.
#
# The responses run to 1 s, but the room's reverberation (T60 about 40 ms) has died into the
# measurement's noise floor (-30 to -55 dB per sample, flat to the end) well before 100 ms: that
# floor holds 2 % to 39 % of a response's energy, and convolved with speech it becomes a diffuse
# noise in each image that no 2x2 demixing and no 512-tap BSS Eval filter can follow, so every
# method, references included, scored lower SDR than the mixture. The first 100 ms, the last 30 ms
# faded by a half Hann window, keep the direct path and the whole decay.
#
# Pairs of positions a user would record: the talkers' directions (from the direct paths' delays
# along the 9 cm pair) at least 35 degrees apart. Positions 3, 6 and 9 lie within 3 degrees of
# broadside, 1, 2 and 4 at 65, 46 and 43 degrees, 7 at 32 (6 and 9 together, at one angle, cannot
# be told apart by any two-microphone method).
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
rirs="$here/../../shared/data/office-rirs"
case "${1:-}" in
  cut)
    out=${2:?usage: bash bench/office_rirs.sh cut DIR}
    [ -d "$rirs" ] || { echo "office responses: $rirs is absent" >&2; exit 1; }
    command -v sox >/dev/null || { echo "office responses: sox is not installed" >&2; exit 1; }
    mkdir -p "$out"
    for k in 1 2 3 4 5 6 7 8 9; do
      [ -s "$out/rir$k.wav" ] || sox -V1 "$rirs/source$k.wav" "$out/rir$k.wav" trim 0 0.1 fade h 0 0.1 0.03
    done ;;
  pairs)
    printf '%s\n' "1 6" "2 3" "4 9" "7 6" ;;
  *)
    echo "office_rirs.sh: unknown command '${1:-}' (cut DIR or pairs)" >&2
    exit 1 ;;
esac
