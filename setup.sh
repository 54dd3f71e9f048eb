#!/usr/bin/env bash
# Sets up a Debian 12 machine for Velora, builds it and runs either the built-in example or the
# whole test suite.
#   bash setup.sh example   set up, build, separate a generated two-source mixture, print the SIR gain
#   bash setup.sh test      set up, build, run every test (plain, then ASan+UBSan, then TSan): every
#                           pass runs whatever the others did, a line per pass and a last line
#                           "N passed, M failed" over all of them; the status is 1 if any failed
set -euo pipefail
cd "$(dirname "$0")"

what=${1:-test}
jobs=$(nproc 2>/dev/null || echo 2)

packages="cmake g++ make pkg-config git libgtest-dev libgmock-dev libbenchmark-dev libgtk2.0-dev \
xvfb xauth xdotool imagemagick pulseaudio pulseaudio-utils libcairo2-dev libsndfile1-dev libpulse-dev \
libasound2-dev libasound2-plugins espeak-ng sox python3-numpy python3-scipy python3-mir-eval parallel"

missing=""
for p in $packages; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
if [ -n "$missing" ]; then
  if [ "$(id -u)" = 0 ]; then
    echo "setup: installing$missing"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq $missing >/dev/null
  else
    echo "setup: missing Debian packages:$missing" >&2
    echo "setup: install them with: sudo apt-get install -y$missing" >&2
    exit 1
  fi
fi

# build DIR [cmake options...]
build() {
  local dir=$1
  shift
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release "$@" >/dev/null && cmake --build "$dir" -j "$jobs"
}

# Every pass runs its whole suite whatever an earlier command configured in the same folder, and a
# pass that finds no test fails instead of passing on nothing.
run_tests() {
  ctest --test-dir "$1" --output-on-failure --no-tests=error -j "$jobs" "${@:2}"
}

# pass LABEL DIR "CMAKE OPTIONS" [CTEST OPTIONS...]: builds DIR and runs its tests, and records one
# summary line. A pass never stops the others: every pass runs, so that one failure does not hide
# what the later passes would have found. A pass that fails without a failing test (its build,
# no tests found) counts as one failed.
summary=""
all_passed=0
all_failed=0
pass() {
  local label=$1 dir=$2 options=$3
  shift 3
  local log="$dir/ctest-pass.log" passed=0 failed=0 line
  mkdir -p "$dir"
  # shellcheck disable=SC2086 # the options are words
  if ! build "$dir" $options; then
    line="$label: build failed"
    failed=1
  elif run_tests "$dir" "$@" 2>&1 | tee "$log"; then
    read -r passed failed < <(ctest_counts "$log")
    line="$label: $passed passed, $failed failed"
  else
    read -r passed failed < <(ctest_counts "$log")
    [ "$failed" -gt 0 ] || failed=1
    line="$label: $passed passed, $failed failed"
  fi
  summary+="$line"$'\n'
  all_passed=$((all_passed + passed))
  all_failed=$((all_failed + failed))
}

# "passed failed" from ctest's closing line "97% tests passed, 3 tests failed out of 100" (0 0 without it).
ctest_counts() {
  sed -n 's/^.*tests passed, \([0-9][0-9]*\) tests\{0,1\} failed out of \([0-9][0-9]*\).*$/\2 \1/p' "$1" |
    tail -n 1 | { read -r total failed && echo "$((total - failed)) $failed" || echo "0 0"; }
}

case "$what" in
  example)
    build build -DVELORA_TESTS=OFF -DVELORA_BENCH=OFF
    bash tools/example.sh build
    ;;
  test)
    pass "Release" build "-DVELORA_TESTS=ON -DVELORA_BENCH=ON"

    # The same suite with AddressSanitizer and UndefinedBehaviorSanitizer; any report fails.
    export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:verify_asan_link_order=0"
    export LSAN_OPTIONS="suppressions=$PWD/tools/sanitizers/lsan.supp:print_suppressions=0"
    export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
    pass "ASan+UBSan" build-asan "-DVELORA_SANITIZE=address,undefined -DVELORA_TESTS=ON -DVELORA_BENCH=OFF" -LE nosan

    # The threads under ThreadSanitizer: the worker tests and one short live run.
    export TSAN_OPTIONS="halt_on_error=1:suppressions=$PWD/tools/sanitizers/tsan.supp"
    pass "TSan" build-tsan "-DVELORA_SANITIZE=thread -DVELORA_TESTS=ON -DVELORA_BENCH=OFF" -R 'Worker|Tsan'

    printf '\n%s' "$summary"
    echo "$all_passed passed, $all_failed failed"
    [ "$all_failed" -eq 0 ]
    ;;
  *)
    echo "usage: bash setup.sh example|test" >&2
    exit 2
    ;;
esac
