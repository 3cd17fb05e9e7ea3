#!/usr/bin/env bash
# Builds the script-engine binding's tests with AddressSanitizer and
# UndefinedBehaviorSanitizer into build-asan/ and runs them. Exits non-zero on failure.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DPELLIWAY_SANITIZE=ON -DPELLIWAY_BENCH=OFF >/dev/null
cmake --build build-asan --target test_scripting -j "$(nproc)"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
exec build-asan/tests/test_scripting
