#!/bin/bash
# Separates a corpus on a cluster, one recording per task of a Slurm job array.
#
#   find IN -name '*.wav' -printf '%P\n' | sort > LIST
#   sbatch --array=1-$(wc -l < LIST) tools/batchsep_array.sbatch LIST IN OUT [batchsep options]
#
# Task i takes line i of LIST, a recording's path relative to the folder IN, and separates it
# into a mirror of IN's tree under OUT: IN/a/b.wav gives OUT/a/b_11.wav ... OUT/a/b_22.wav,
# batchsep's own messages go to OUT/a/b.log, and one line, "done a/b.wav" or
# "failed a/b.wav status N", to the task's output and to OUT/a/b.status. A failed recording fails
# its task only; once the array has ended,
#
#   find OUT -name '*.status' -exec cat {} + | sort | grep '^failed'
#
# lists every recording that failed, with its status. batchsep is taken from PATH (the job runs
# with the environment it was submitted from) unless BATCHSEP names it. Without a scheduler the
# script runs as it is, with SLURM_ARRAY_TASK_ID set by hand.
#SBATCH --job-name=batchsep
#SBATCH --cpus-per-task=1
#SBATCH --output=batchsep-%A_%a.out

set -u
if [ $# -lt 3 ]; then
  echo "usage: sbatch --array=1-N $0 LIST IN OUT [batchsep options]" >&2
  exit 2
fi
list=$1 in=$2 out=$3
shift 3
if [ -z "${SLURM_ARRAY_TASK_ID:-}" ]; then
  echo "batchsep_array: SLURM_ARRAY_TASK_ID is not set (submit with sbatch --array=1-N)" >&2
  exit 2
fi
rel=$(sed -n "${SLURM_ARRAY_TASK_ID}p" "$list")
if [ -z "$rel" ]; then
  echo "batchsep_array: line $SLURM_ARRAY_TASK_ID of $list is empty or missing" >&2
  exit 2
fi
# The task's cores are its threads: a pool as large as the node would oversubscribe the cores
# that other tasks share with it.
export VELORA_THREADS=${SLURM_CPUS_PER_TASK:-1}

stem=$out/${rel%.*}
mkdir -p "$(dirname "$stem")"
"${BATCHSEP:-batchsep}" -q -in "$in/$rel" -out "${stem}_" "$@" > /dev/null 2> "$stem.log"
status=$?
if [ "$status" -eq 0 ]; then line="done $rel"; else line="failed $rel status $status"; fi
echo "$line" | tee "$stem.status"
exit "$status"
