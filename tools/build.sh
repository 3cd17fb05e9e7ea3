#!/usr/bin/env bash
# Configures and builds into build/ (Ninja), and lays out build/Resources/ beside build/bin/.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)"
# The bundle layout: the scripts folder and the data-file cache, which the proxy
# expects to exist beside its program folder.
mkdir -p build/Resources/scripts build/Resources/cache/data
