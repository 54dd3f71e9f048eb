#!/usr/bin/env bash
# The live half of the example: the mixture that the batch half generated (example/mixmix.wav,
# both microphones in one stereo file) is played at real time through the virtual sound device into
# livesep in ICA mode; the separated stream is written to example/live_out.raw and scored
# against the true images.
#   bash tools/example_live.sh BUILD_DIR      (run from the folder that holds example/)
set -euo pipefail
build=$(cd "${1:?usage: bash tools/example_live.sh BUILD_DIR}" && pwd)
mix=example/mixmix.wav
[ -f "$mix" ] || mix=example/mixmix.raw
[ -f "$mix" ] || { echo "example_live: example/mixmix.wav is missing; run the batch example first" >&2; exit 1; }

# livesep needs an X display for its control window; without one, a virtual one.
display=()
if [ -z "${DISPLAY:-}" ]; then
  command -v xvfb-run >/dev/null || { echo "example_live: no X display and no xvfb-run" >&2; exit 1; }
  display=(xvfb-run -a -s "-screen 0 1024x768x24")
fi

rm -f example/live_out.raw
seconds=$(( $(stat -c %s "$mix") / 64000 ))
echo "livesep: playing ${seconds} s of $mix through the virtual device at real time"
# The key 1 switches to ICA mode on the first hop; the permutation is solved by direction of
# arrival (without it the outputs change places from bin to bin). The run ends with the input,
# which livesep reports as "read(): Success".
printf 1 | "${display[@]}" env LD_PRELOAD="$build/tools/vdsp/libvdsp.so" \
  ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0" \
  VDSP_IN="$mix" VDSP_OUT=example/live_out.raw VDSP_SPEED=1 \
  "$build/livesep/livesep" -q --solve-perm-doa
echo "livesep: separated stream in example/live_out.raw (both channels the selected source)"
# ICA mode delays by fft_size/2 = 256 samples; the first blocks are still learning.
"$build/tools/sirscore" -img example/mix -live example/live_out.raw -ch 0 -delay 256 -skip $(( seconds / 2 ))
