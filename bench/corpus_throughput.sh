#!/bin/bash
# Recordings per second when batchsep separates a corpus: 32 ten-second two-talker WAV files
# (mixgen seeds 1 to 32, RT60 0.3 s), on two cores (taskset -c 0,1) and on every usable core,
# each way: one run at a time with all the cores' threads, or GNU parallel with one run per core
# and one thread per run (VELORA_THREADS=1). Prints the median of REPEATS whole passes over the
# corpus (default 3) and the range.
#
#   bash bench/corpus_throughput.sh build [REPEATS] [batchsep options]
set -eu
build=${1:?usage: corpus_throughput.sh BUILD [REPEATS] [batchsep options]}
repeats=${2:-3}
shift $(($# < 2 ? $# : 2))
opts=${*:--alg ilrma --solve-perm-doa}
batchsep=$(cd "$build" && pwd)/batchsep/batchsep
mixgen=$(cd "$build" && pwd)/tools/mixgen
files=32
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

mkdir -p "$work/corpus" "$work/out"
for seed in $(seq 1 $files); do
  "$mixgen" -o "$work/m" -len 10 -seed "$seed" -rt60 0.3 -wav > /dev/null
  mv "$work/mmix.wav" "$work/corpus/rec$seed.wav"
done
rm -f "$work"/m*.wav

# Seconds for one pass over the corpus.
pass() {
  local start end
  start=$(date +%s.%N)
  "$@"
  end=$(date +%s.%N)
  awk -v a="$start" -v b="$end" 'BEGIN { print b - a }'
}
one_at_a_time() {
  for f in "$work"/corpus/*.wav; do
    $pin "$batchsep" -q -in "$f" $opts -out "$work/out/$(basename "$f" .wav)_" > /dev/null 2>&1
  done
}
under_parallel() {
  ls "$work"/corpus/*.wav | VELORA_THREADS=1 $pin parallel -j "$cores" \
    "$batchsep -q -in {} $opts -out $work/out/{/.}_ > /dev/null 2>&1"
}
# The median and range of REPEATS passes as recordings per second.
measure() {
  local times=()
  for _ in $(seq 1 "$repeats"); do times+=("$(pass "$1")"); done
  sorted=$(printf '%s\n' "${times[@]}" | sort -g)
  median=$(echo "$sorted" | sed -n "$(((repeats + 1) / 2))p")
  awk -v n="$files" -v label="$2" -v med="$median" -v lo="$(echo "$sorted" | tail -1)" \
    -v hi="$(echo "$sorted" | head -1)" \
    'BEGIN { printf "%-36s %6.1f recordings/s  (%.2f s a pass; %.1f ... %.1f)\n", label, n / med, med, n / lo, n / hi }'
}

echo "batchsep $opts; $files files of 10 s; median of $repeats passes; load $(cut -d' ' -f1-3 /proc/loadavg)"
for where in two all; do
  if [ $where = two ]; then pin="taskset -c 0,1" cores=2; else pin="" cores=$(nproc); fi
  measure one_at_a_time "$cores cores, one run at a time"
  measure under_parallel "$cores cores, parallel -j $cores, 1 thread"
done
