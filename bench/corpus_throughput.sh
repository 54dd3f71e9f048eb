#!/bin/bash
# Recordings per second when batchsep separates a corpus: 32 ten-second two-talker WAV files
# (mixgen seeds 1 to 32, RT60 0.3 s), on two cores (taskset -c 0,1) and on every usable core,
# each way: one run at a time with all the cores' threads, GNU parallel with one run per core and
# one thread per run (VELORA_THREADS=1), and GNU parallel with every run on all the cores'
# threads. Prints the median of REPEATS whole passes over the corpus (default 5) and the range.
#
#   bash bench/corpus_throughput.sh build [REPEATS] [batchsep options]
set -eu
build=${1:?usage: corpus_throughput.sh BUILD [REPEATS] [batchsep options]}
repeats=${2:-5}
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
  ls "$work"/corpus/*.wav | VELORA_THREADS=$threads $pin parallel -j "$cores" \
    "$batchsep -q -in {} $opts -out $work/out/{/.}_ > /dev/null 2>&1"
}
# Every way in turn, pass after pass, so that the machine's drift falls alike on all of them; then
# the median and range of each as recordings per second.
run_all() {
  local i=0
  for pin in "taskset -c 0,1" ""; do
    cores=$([ -n "$pin" ] && echo 2 || nproc)
    t[i++]+=" $(pass one_at_a_time)"
    threads=1
    t[i++]+=" $(pass under_parallel)"
    threads=  # unset for batchsep: each run takes as many threads as there are cores
    t[i++]+=" $(pass under_parallel)"
  done
}
report() {
  printf '%s\n' $1 | sort -g | awk -v n="$files" -v label="$2" '{ v[NR] = $1 }
    END { m = v[int((NR + 1) / 2)]
          printf "%-38s %6.1f recordings/s  (%.2f s a pass; %.1f ... %.1f)\n", label, n / m, m, n / v[NR], n / v[1] }'
}

echo "batchsep $opts; $files files of 10 s; median of $repeats passes; load $(cut -d' ' -f1-3 /proc/loadavg)"
t=("" "" "" "" "" "")
for _ in $(seq 1 "$repeats"); do run_all; done
all=$(nproc)
report "${t[0]}" "2 cores, one run at a time"
report "${t[1]}" "2 cores, parallel -j 2, 1 thread"
report "${t[2]}" "2 cores, parallel -j 2, all threads"
report "${t[3]}" "$all cores, one run at a time"
report "${t[4]}" "$all cores, parallel -j $all, 1 thread"
report "${t[5]}" "$all cores, parallel -j $all, all threads"
echo "load at the end $(cut -d' ' -f1-3 /proc/loadavg)"
