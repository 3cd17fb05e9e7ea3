#!/usr/bin/env bash
# Configures and builds into build/ (Ninja), and lays out build/Resources/ beside
# build/bin/, with the least pass-through scripts where the player has none yet.
#   tools/build.sh [jobs]   jobs: the compiles at once; else $PELLIWAY_JOBS, else
#                           every core (a shared machine wants fewer)
set -euo pipefail
cd "$(dirname "$0")/.."
jobs="${1:-${PELLIWAY_JOBS:-$(nproc)}}"
case "$jobs" in
  '' | *[!0-9]* | 0)
    echo "usage: tools/build.sh [jobs]  (jobs: a count of 1 or more)" >&2
    exit 2
    ;;
esac
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$jobs"
# The bundle layout: the scripts folder and the data-file cache, which the proxy
# expects to exist beside its program folder.
mkdir -p build/Resources/scripts build/Resources/cache/data
# So a first start serves pages; a script of the player's is never replaced.
tools/lay-least-scripts.sh build/Resources/scripts
