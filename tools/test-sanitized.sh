#!/usr/bin/env bash
# Runs tests under a sanitizer, in a build tree of its own (benchmarks off):
#   tools/test-sanitized.sh [address]  the whole CTest suite under AddressSanitizer
#                                      (with LeakSanitizer) and UndefinedBehaviorSanitizer,
#                                      built into build-asan/
#   tools/test-sanitized.sh thread     the tests of the threaded parts (concurrency
#                                      primitives, pool, server, databases, state store)
#                                      under ThreadSanitizer, built into build-tsan/
# PELLIWAY_JOBS (else every core) sets the compiles and tests run at once.
# Any report fails its test. The last lines are CTest's summary; exits non-zero on a
# failure. Extra arguments go to ctest (for example -R to pick tests).
set -euo pipefail
cd "$(dirname "$0")/.."

mode="${1:-address}"
[ $# -eq 0 ] || shift
case "$mode" in
  address)
    tree=build-asan
    option=PELLIWAY_SANITIZE
    export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}"
    export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
    ;;
  thread)
    tree=build-tsan
    option=PELLIWAY_SANITIZE_THREAD
    # Reports end the test process at once, so a race fails the test it happened in.
    export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:history_size=4:suppressions=$PWD/tools/tsan.supp}"
    ;;
  *)
    echo "usage: tools/test-sanitized.sh [address|thread] [ctest arguments]" >&2
    exit 2
    ;;
esac

cmake -S . -B "$tree" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -D"$option"=ON -DPELLIWAY_BENCH=OFF >/dev/null
jobs="${PELLIWAY_JOBS:-$(nproc)}"
cmake --build "$tree" -j "$jobs"
# The tests' time limits are set for a plain build; a sanitized one runs a few times
# slower, so a test gets more time before CTest gives up on it.
exec ctest --test-dir "$tree" --output-on-failure -j "$jobs" --timeout 120 "$@"
