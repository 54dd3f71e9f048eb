#!/usr/bin/env bash
# The built-in example: a generated two-talker recording (two microphones 0.021 m apart, sources at
# -40 and +30 degrees) separated by batchsep, and the SIR gain the scorer measures.
#   bash tools/example.sh BUILD_DIR      (writes into ./example/)
set -euo pipefail
build=$(cd "${1:?usage: bash tools/example.sh BUILD_DIR}" && pwd)
mkdir -p example

"$build/tools/mixgen" -o example/mix -len 6 -seed 1 -wav
echo "mixgen: 6 s stereo mixture in example/mixmix.wav, true images in example/miximg*.wav"

# ILRMA separates best of batchsep's methods (README, "Choosing an algorithm"); infomax at its
# defaults (50 iterations, step 0.01, identity start) barely moves on speech.
"$build/batchsep/batchsep" -q -in example/mixmix.wav -m1 0 -m2 0.021 \
  -alg ilrma --solve-perm-doa -out example/sep -mat example/W.dat
echo "batchsep -alg ilrma: separated images in example/sep11.wav ... example/sep22.wav, matrices in example/W.dat"

# WAV outputs are aligned with the input: no delay to give the scorer.
"$build/tools/sirscore" -img example/mix -sep example/sep

# Pictures: what each output cancels, and the mixture against the outputs at microphone 1.
"$build/tools/sepview" -q -filter example/W.dat -width 800 -height 400 -o example/pattern.png
"$build/tools/sepview" -q -spec example/mix1.wav example/sep11.wav example/sep12.wav \
  -width 800 -height 600 -range 60 -o example/spec.png
echo "sepview: directivity pattern in example/pattern.png, spectrograms in example/spec.png"

here=$(dirname "$0")
if [ -f "$here/example_live.sh" ]; then
  bash "$here/example_live.sh" "$build"
fi
