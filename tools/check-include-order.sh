#!/usr/bin/env bash
# Fails when a file under src/ includes a header of a module that does not lie below
# its own in the module order (the order of src/CMakeLists.txt), printing each such
# include. A module's files are its folder and the header of its name beside it.
# With -q nothing is printed when every include goes down.
set -euo pipefail
quiet=0
[ "${1:-}" = "-q" ] && quiet=1
cd "$(dirname "$0")/../src"

# Bottom first; the modules of one line lie side by side and use none of each other.
order=(
  "Zem"
  "Scripting Platform Logging LogParser"
  "State HardcodedGameStuff"
  "Lua"
  "PelliwayServer"
  "proxy"
)
declare -A level
for i in "${!order[@]}"; do
  for module in ${order[$i]}; do level[$module]=$i; done
done

# "Zem/Uri.h" -> Zem, "State.h" -> State, "proxy.cpp" -> proxy.
module_of() {
  local first=${1%%/*}
  echo "${first%.*}"
}

failed=0
while IFS= read -r found; do
  file=${found%%:*}
  header=${found#*\"}
  header=${header%\"*}
  # A header beside the file (same folder) belongs to the file's module.
  [ -e "$header" ] || continue
  from=$(module_of "$file")
  to=$(module_of "$header")
  [ "$from" = "$to" ] && continue
  if [ -z "${level[$from]+set}" ] || [ -z "${level[$to]+set}" ]; then
    echo "src/$file includes $header: a module outside the order"
    failed=1
  elif [ "${level[$to]}" -ge "${level[$from]}" ]; then
    echo "src/$file includes $header: $from may not use $to"
    failed=1
  fi
done < <(grep -rHo --include='*.h' --include='*.cpp' '^#include "[^"]*"' . | sed 's|^\./||')

if [ "$failed" -ne 0 ]; then
  echo "include order: an include goes up the module order"
  exit 1
fi
[ "$quiet" -eq 1 ] || echo "include order: every include goes down the module order"
