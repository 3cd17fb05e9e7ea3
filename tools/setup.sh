#!/usr/bin/env bash
# Installs the Debian packages that building and testing need, when missing.
set -euo pipefail

packages=(
  g++ cmake ninja-build pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  libsqlite3-dev liblua5.1-0-dev libbz2-dev liburiparser-dev
  nlohmann-json3-dev libssl-dev
)
if [ "${1:-}" = "--test" ]; then
  # The browser test drives Debian's Chromium through playwright-core (from npm).
  packages+=(sqlite3 chromium)
  # The format check of the C++ files (tools/check-format.sh), and clang itself for
  # the check of the lock annotations (tools/check-thread-safety.sh).
  packages+=(clang-format clang)
  # Node.js 20 ships with npm bundled here; Debian's separate npm package would clash.
  if ! command -v node >/dev/null || ! command -v npm >/dev/null; then packages+=(nodejs npm); fi
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -q
  "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
