#!/usr/bin/env bash
# Whole-process speed and peak memory of batchsep at its defaults with --solve-perm-doa, for
# every learning method (infomax, -alg auxiva, -alg ilrma, each at its own defaults):
#   wall time on 10 s of generated two-channel 16 kHz input, median of 5 runs, on one core
#   (taskset -c 0) and on two (taskset -c 0,1); maximum resident set on a 10-minute recording,
#   against the size of the spectra it must hold.
#   bash bench/batchsep_speed.sh BUILD_DIR
set -euo pipefail
build=$(cd "${1:?usage: bash bench/batchsep_speed.sh BUILD_DIR}" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/batchsep-speed-XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"
echo "machine: $(nproc) cores usable, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')"

"$build/tools/mixgen" -o s -len 10 >/dev/null

# median of 5 wall times in seconds, with the given cpu list and method options
median_wall() {
  local cpus=$1 t times=()
  shift
  taskset -c "$cpus" "$build/batchsep/batchsep" -q -in1 s1.raw -in2 s2.raw --solve-perm-doa "$@" >/dev/null 2>&1  # warm the cache
  for _ in 1 2 3 4 5; do
    local t0 t1
    t0=$(date +%s%N)
    taskset -c "$cpus" "$build/batchsep/batchsep" -q -in1 s1.raw -in2 s2.raw --solve-perm-doa "$@" >/dev/null 2>&1
    t1=$(date +%s%N)
    times+=($(( (t1 - t0) / 1000 )))
  done
  t=$(printf '%s\n' "${times[@]}" | sort -n | sed -n 3p)
  awk -v us="$t" 'BEGIN { printf "%.3f", us / 1e6 }'
}

"$build/tools/mixgen" -o l -len 600 >/dev/null
samples=$(( $(stat -c %s l1.raw) / 2 ))
frames=$(( (samples - 1024) / 512 + 1 ))
spectra_kb=$(( 2 * frames * 1024 * 16 / 1024 ))

for method in infomax auxiva ilrma; do
  args=()
  [ "$method" = infomax ] || args=(-alg "$method")
  label="defaults"
  [ "$method" = infomax ] || label="-alg $method"
  one=$(median_wall 0 "${args[@]}")
  two=$(median_wall 0,1 "${args[@]}")
  echo "10 s input, $label + --solve-perm-doa: median wall $two s on 2 cores (taskset -c 0,1), $one s on 1 core (taskset -c 0)"
  awk -v a="$one" -v b="$two" 'BEGIN { printf "one core / two cores = %.2f\n", a / b }'

  rss_kb=$(/usr/bin/time -v "$build/batchsep/batchsep" -q -in1 l1.raw -in2 l2.raw --solve-perm-doa "${args[@]}" 2>&1 >/dev/null |
           awk -F: '/Maximum resident set size/ { gsub(/ /, "", $2); print $2 }')
  echo "600 s input, $label: peak resident $((rss_kb / 1024)) MB, spectra $((spectra_kb / 1024)) MB ($frames frames x 2 channels x 1024 bins x 16 bytes)"
  awk -v a="$rss_kb" -v b="$spectra_kb" 'BEGIN { printf "peak / spectra = %.2f\n", a / b }'
done
