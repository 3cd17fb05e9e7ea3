#!/usr/bin/env bash
# Configures and builds into build/ (Ninja), and lays out build/Resources/ beside
# build/bin/, with the least pass-through scripts where the player has none yet.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)"
# The bundle layout: the scripts folder and the data-file cache, which the proxy
# expects to exist beside its program folder.
mkdir -p build/Resources/scripts build/Resources/cache/data
# So a first start serves pages; a script of the player's is never replaced.
tools/lay-least-scripts.sh build/Resources/scripts
