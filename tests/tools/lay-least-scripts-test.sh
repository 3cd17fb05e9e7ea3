#!/usr/bin/env bash
# tools/lay-least-scripts.sh lays each least script where the folder has none of its
# name, and leaves a player's script (a file, or a link even one that leads nowhere)
# as it is, also when laid again.
set -euo pipefail
tools=$(cd "$(dirname "$0")/../../tools" && pwd)
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
fail() { echo "FAILED: $*" >&2; exit 1; }

mkdir "$dir/scripts"
printf 'return function(p) return "mine" end\n' > "$dir/scripts/printer.lua"
ln -s "$dir/nowhere.lua" "$dir/scripts/chat.lua"
"$tools/lay-least-scripts.sh" "$dir/scripts" > "$dir/laid.txt"

for script in "$tools"/least-scripts/*.lua; do
  name=$(basename "$script")
  case $name in
    printer.lua | chat.lua) ;;
    *) cmp -s "$script" "$dir/scripts/$name" || fail "$name was not laid" ;;
  esac
done
[ "$(cat "$dir/scripts/printer.lua")" = 'return function(p) return "mine" end' ] ||
  fail "the player's printer.lua was replaced"
[ -L "$dir/scripts/chat.lua" ] && [ ! -e "$dir/nowhere.lua" ] ||
  fail "the player's chat.lua link was replaced or followed"
grep -q "laid $dir/scripts/intercept.lua" "$dir/laid.txt" || fail "no line for intercept.lua"
! grep -q "printer.lua" "$dir/laid.txt" || fail "a line for the player's printer.lua"

# Laid again, nothing changes: every script now is the player's.
printf -- '-- changed\n' >> "$dir/scripts/intercept.lua"
"$tools/lay-least-scripts.sh" "$dir/scripts" > "$dir/again.txt"
[ ! -s "$dir/again.txt" ] || fail "laid again over scripts that are there"
tail -n 1 "$dir/scripts/intercept.lua" | grep -q -- '-- changed' || fail "intercept.lua replaced"
echo "passed"
