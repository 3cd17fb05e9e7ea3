#!/usr/bin/env bash
# Lays the least scripts that hand every page through unchanged (tools/least-scripts/,
# shown in the README) into the scripts folder DIR, each only where DIR holds no
# script of its name: one that is there is the player's own and is never replaced.
#   tools/lay-least-scripts.sh DIR
set -euo pipefail
[ $# -eq 1 ] || { echo "usage: tools/lay-least-scripts.sh DIR" >&2; exit 2; }
dir=$1
mkdir -p "$dir"
for script in "$(dirname "$0")"/least-scripts/*.lua; do
  target=$dir/$(basename "$script")
  # A link counts as the player's script too, even one that leads nowhere.
  if [ ! -e "$target" ] && [ ! -L "$target" ]; then
    cp "$script" "$target"
    echo "scripts: laid $target"
  fi
done
