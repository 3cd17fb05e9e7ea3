#!/usr/bin/env bash
# tools/check-include-order.sh passes a small tree whose modules use one another only
# downwards over their link edges, and refuses that tree with each kind of wrong use
# added to it, naming the file.
set -euo pipefail
check="$(cd "$(dirname "$0")/../../tools" && pwd)/check-include-order.sh"
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
fail() {
  echo "FAILED: $*" >&2
  exit 1
}

# The good tree: Zem with a sub-folder, Platform and Lua above it (Lua links Zem only),
# the server above them with its facade header, and the program.
good="$dir/good"
mkdir -p "$good/src"/{Zem/Text,Platform,Lua,PelliwayServer}
cat >"$good/src/CMakeLists.txt" <<'EOF'
# A comment that links nothing: target_link_libraries(pelliway_zem PUBLIC pelliway_lua)
add_library(pelliway_zem STATIC Zem/Base.cpp Zem/Text/Words.cpp)
add_library(pelliway_platform STATIC Platform/Files.cpp)
target_link_libraries(pelliway_platform PUBLIC pelliway_zem)
add_library(pelliway_lua STATIC
  Lua/Run.cpp)
target_link_libraries(pelliway_lua PUBLIC
                      pelliway_zem Threads::Threads)
add_library(pelliway_server STATIC PelliwayServer/Main.cpp)
target_link_libraries(pelliway_server PUBLIC pelliway_lua pelliway_platform pelliway_zem)
add_executable(pelliway proxy.cpp)
target_link_libraries(pelliway PRIVATE pelliway_server)
EOF
printf 'namespace zem {}\n' >"$good/src/Zem/Base.h"
printf '#include "Zem/Base.h"\n#include <vector>\nnamespace zem {}\n' >"$good/src/Zem/Base.cpp"
# Beside the file, and from a sub-folder up to its module's own folder.
printf '#include "Words.h"\n#include "../Base.h"\n' >"$good/src/Zem/Text/Words.cpp"
printf '#pragma once\n' >"$good/src/Zem/Text/Words.h"
printf '#include "Zem/Text/Words.h"\nnamespace pelliway {}\n' >"$good/src/Platform/Files.cpp"
printf '#include <lua.h>\n#include "Zem/Base.h"\nnamespace scripting {}\n' >"$good/src/Lua/Run.cpp"
# Zem may name a namespace of its own that the modules above extend.
printf 'namespace zem {\nvoid more();\n}\n' >"$good/src/PelliwayServer/More.h"
printf '#include "Lua/Run.h"\n' >"$good/src/PelliwayServer.h"
printf '#pragma once\n' >"$good/src/Lua/Run.h"
printf '#include "PelliwayServer.h"\n#include "Platform/Files.h"\n' >"$good/src/PelliwayServer/Main.cpp"
printf '#pragma once\n' >"$good/src/Platform/Files.h"
printf '#include "PelliwayServer.h"\n' >"$good/src/proxy.cpp"

out=$("$check" --root "$good") || fail "the good tree was refused: $out"
[ -z "$("$check" -q --root "$good")" ] || fail "-q printed on the good tree"

# Each case: the file added to the good tree, its text, and what the refusal names.
cases=(
  'Zem/Spaced.cpp|  #  include   "PelliwayServer.h"|src/Zem/Spaced.cpp includes PelliwayServer.h: Zem may not use PelliwayServer'
  'Zem/Angled.cpp|#include <PelliwayServer.h>|src/Zem/Angled.cpp includes PelliwayServer.h: Zem may not use PelliwayServer'
  'Lua/Up.cpp|#include "../PelliwayServer.h"|src/Lua/Up.cpp includes ../PelliwayServer.h: Lua may not use PelliwayServer'
  'Zem/Text/Deep.h|#include "../../Lua/Run.h"|src/Zem/Text/Deep.h includes ../../Lua/Run.h: Zem may not use Lua'
  'Platform/Side.cpp|#include "Lua/Run.h"|src/Platform/Side.cpp includes Lua/Run.h: Platform may not use Lua'
  'Lua/Unlinked.cpp|#include "Platform/Files.h"|src/Lua/Unlinked.cpp includes Platform/Files.h: pelliway_lua does not link pelliway_platform'
  'Elsewhere/X.cpp|#include "Zem/Base.h"|src/Elsewhere/X.cpp includes Zem/Base.h: a module outside the order'
  'Zem/Named.h|struct X { pelliway::Thing* thing; };|src/Zem/Named.h:1 names pelliway, a namespace of the modules above Zem'
  'Zem/Opened.h|namespace scripting { struct Y; }|src/Zem/Opened.h:1 names scripting, a namespace of the modules above Zem'
)
for entry in "${cases[@]}"; do
  IFS='|' read -r file text expected <<<"$entry"
  tree="$dir/case"
  rm -rf "$tree"
  cp -r "$good" "$tree"
  mkdir -p "$(dirname "$tree/src/$file")"
  printf '%s\n' "$text" >"$tree/src/$file"
  if out=$("$check" -q --root "$tree"); then fail "passed with $file: $text"; fi
  grep -qF "$expected" <<<"$out" || fail "for $file: $text, expected '$expected' in: $out"
done

# A link edge that goes up the order is refused, an include over it or not.
tree="$dir/case"
rm -rf "$tree"
cp -r "$good" "$tree"
printf 'target_link_libraries(pelliway_zem PUBLIC pelliway_platform)\n' >>"$tree/src/CMakeLists.txt"
if out=$("$check" -q --root "$tree"); then fail "passed with a link edge up the order"; fi
grep -qF "pelliway_zem links pelliway_platform: Zem may not use Platform" <<<"$out" ||
  fail "the edge up was not named: $out"
echo "passed"
