#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test: the suite, the
# same suite under AddressSanitizer and UndefinedBehaviorSanitizer, and a
# short bounded run of each fuzz target.
#
#   scripts/test.sh            everything (what CI runs)
#   scripts/test.sh --quick    the plain suite only
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
install_dependencies

quick=0
for arg in "$@"; do
  case "$arg" in
    --quick) quick=1 ;;
    -h|--help) sed -n '2,8p' "$0"; exit 0 ;;
    *) echo "test.sh: unknown option '$arg' (try --help)" >&2; exit 2 ;;
  esac
done

jobs=$(nproc)
test_jobs=$(( jobs > 8 ? 8 : jobs ))
fuzz_seconds=${FUZZ_SECONDS:-30}

run_suite() {
  local dir=$1; shift
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@"
  cmake --build "$dir" -j "$jobs"
  (cd "$dir" && ctest --output-on-failure -j "$test_jobs")
}

echo "== test suite"
run_suite build

[ "$quick" -eq 1 ] && exit 0

echo "== test suite under AddressSanitizer and UndefinedBehaviorSanitizer"
# omniORB keeps process-lifetime allocations that it never frees: those are
# suppressed, every other leak fails the run.
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=0
export LSAN_OPTIONS=suppressions=$PWD/scripts/lsan.supp:print_suppressions=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
run_suite build-sanitize -DSANITIZE=ON -DBUILD_BENCHMARKS=OFF

echo "== fuzz targets, ${fuzz_seconds} s each"
CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DBUILD_FUZZERS=ON -DBUILD_TESTING=OFF -DBUILD_BENCHMARKS=OFF
cmake --build build-fuzz -j "$jobs" --target fuzz_all
status=0
clean=0
failed=0
for target in build-fuzz/bin/fuzz_*; do
  name=$(basename "$target")
  corpus=$(mktemp -d)
  seeds=fuzz/corpus/${name#fuzz_}
  [ -d "$seeds" ] && cp -r "$seeds"/. "$corpus"/
  if "$target" -max_total_time="$fuzz_seconds" -rss_limit_mb=2048 -print_final_stats=0 \
       -artifact_prefix="build-fuzz/$name-" "$corpus" >"build-fuzz/$name.log" 2>&1; then
    echo "$name: clean"; clean=$((clean + 1))
  else
    echo "$name: FAILED (log build-fuzz/$name.log)"; tail -40 "build-fuzz/$name.log"; status=1
    failed=$((failed + 1))
  fi
  rm -rf "$corpus"
done
echo "fuzz: $clean passed, $failed failed"
exit $status
