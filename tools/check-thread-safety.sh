#!/usr/bin/env bash
# Checks the lock annotations (Zem/Base/ThreadSafety.h): compiles every source under src/
# with clang++ -Wthread-safety, syntax only, with the flags of the build in build/
# (configured here when it is not yet). A member read without its lock, or a call
# that needs a lock not held, fails the check. Nothing is built or run.
#   tools/check-thread-safety.sh [JOBS]     default: half the cores
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${1:-$((($(nproc) + 1) / 2))}
clang=$(command -v clang++ || true)
if [ -z "$clang" ]; then
  echo "thread safety: clang++ is missing (tools/setup.sh --test installs it)" >&2
  exit 1
fi
commands=build/compile_commands.json
[ -f "$commands" ] || cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
root=$(pwd)

# One line per source under src/: its compile command without the compiler, the
# output and the source, and then the source.
list=$(mktemp)
trap 'rm -f "$list"' EXIT
sed -n 's/^ *"command": "[^ ]* \(.*\) -o [^ ]* -c \([^ ]*\)",\{0,1\}$/\1 \2/p' "$commands" |
  grep " $root/src/" >"$list" || true
if [ ! -s "$list" ]; then
  echo "thread safety: no sources of src/ in $commands" >&2
  exit 1
fi

start=$(date +%s)
# shellcheck disable=SC2016
if ! xargs -P "$jobs" -L 1 sh -c '"$0" -fsyntax-only -Wthread-safety -Werror=thread-safety "$@"' \
  "$clang" <"$list"; then
  echo "thread safety: failed (see the errors above)" >&2
  exit 1
fi
echo "thread safety: $(wc -l <"$list") sources checked in $(($(date +%s) - start)) s"
