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

# The good tree: Zem in two of its layers (the upper one with its header beside it),
# Platform and Lua above it (Lua links Zem only), the server above them with its
# facade header, and the program.
good="$dir/good"
mkdir -p "$good/src"/{Zem/Base,Zem/Core,Platform,Lua,PelliwayServer}
cat >"$good/src/CMakeLists.txt" <<'EOF'
# A comment that links nothing: target_link_libraries(pelliway_zem PUBLIC pelliway_lua)
add_library(pelliway_zem STATIC Zem/Base/Base.cpp Zem/Core/Words.cpp)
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
printf 'namespace zem {}\n' >"$good/src/Zem/Base/Base.h"
printf '#include "Zem/Base/Base.h"\n#include <vector>\nnamespace zem {}\n' >"$good/src/Zem/Base/Base.cpp"
# Beside the file, a layer's own header, and down to a lower layer by `..`.
printf '#include "Words.h"\n#include "Zem/Core.h"\n#include "../Base/Base.h"\n' \
  >"$good/src/Zem/Core/Words.cpp"
printf '#pragma once\n' >"$good/src/Zem/Core/Words.h"
printf '#include "Zem/Core/Words.h"\n' >"$good/src/Zem/Core.h"
printf '#include "Zem/Core/Words.h"\nnamespace pelliway {}\n' >"$good/src/Platform/Files.cpp"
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
  'Zem/Base/Spaced.cpp|  #  include   "PelliwayServer.h"|src/Zem/Base/Spaced.cpp includes PelliwayServer.h: Zem may not use PelliwayServer'
  'Zem/Base/Angled.cpp|#include <PelliwayServer.h>|src/Zem/Base/Angled.cpp includes PelliwayServer.h: Zem may not use PelliwayServer'
  'Lua/Up.cpp|#include "../PelliwayServer.h"|src/Lua/Up.cpp includes ../PelliwayServer.h: Lua may not use PelliwayServer'
  'Zem/Core/Deep.h|#include "../../Lua/Run.h"|src/Zem/Core/Deep.h includes ../../Lua/Run.h: Zem may not use Lua'
  'Platform/Side.cpp|#include "Lua/Run.h"|src/Platform/Side.cpp includes Lua/Run.h: Platform may not use Lua'
  'Lua/Unlinked.cpp|#include "Platform/Files.h"|src/Lua/Unlinked.cpp includes Platform/Files.h: pelliway_lua does not link pelliway_platform'
  'Elsewhere/X.cpp|#include "Zem/Base/Base.h"|src/Elsewhere/X.cpp includes Zem/Base/Base.h: a module outside the order'
  'Zem/Base/Named.h|struct X { pelliway::Thing* thing; };|src/Zem/Base/Named.h:1 names pelliway, a namespace of the modules above Zem'
  'Zem/Base/Opened.h|namespace scripting { struct Y; }|src/Zem/Base/Opened.h:1 names scripting, a namespace of the modules above Zem'
  'Zem/Base/Up.h|#include "Zem/Core/Words.h"|src/Zem/Base/Up.h includes Zem/Core/Words.h: Zem/Base may not use Zem/Core'
  'Zem/Base/Over.cpp|#include "../Core/Words.h"|src/Zem/Base/Over.cpp includes ../Core/Words.h: Zem/Base may not use Zem/Core'
  'Zem/Base/Gathered.h|#include <Zem/Core.h>|src/Zem/Base/Gathered.h includes Zem/Core.h: Zem/Base may not use Zem/Core'
  'Zem/Base.h|#include "Zem/Core/Words.h"|src/Zem/Base.h includes Zem/Core/Words.h: Zem/Base may not use Zem/Core'
  'Zem/Loose.h|#pragma once|src/Zem/Loose.h: a file of Zem in none of its layers'
  'Zem/Elsewhere/Far.h|#pragma once|src/Zem/Elsewhere/Far.h: a file of Zem in none of its layers'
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
