#!/usr/bin/env bash
# Fails when a file under src/ uses a module it may not, printing each such use:
#  - an include of a module that does not lie below the file's own in the module order;
#  - an include of a module that the file's module does not link directly (its own
#    target_link_libraries in src/CMakeLists.txt): a module names every module it uses,
#    so it does not build only because a module below happens to link that one too;
#  - a link edge of src/CMakeLists.txt that does not go down the order;
#  - a file of the bottom module that names the outermost namespace of a file above it
#    (but the bottom module's own, its name in lower case): what lies above stays unnamed;
#  - an include from one layer of Zem to a layer above it, and a file of Zem in none of
#    its layers: the bottom module's sub-folders follow an order of their own.
# A module's files are its folder, at any depth, and the header of its name beside it.
# An include is any line that starts with `#include` (spaces allowed around the `#`),
# quoted or angled. It names the file that the compiler would take from the project:
# a quoted one first beside the including file, then under src/ (the include
# directory), an angled one under src/ only, `..` resolved; one that names no file of
# the project is a system header. With -q nothing is printed when all is well; with
# --root DIR the tree checked is DIR/src instead of this project's.
set -euo pipefail
quiet=0
root="$(dirname "$0")/.."
while [ $# -gt 0 ]; do
  case $1 in
    -q) quiet=1 ;;
    --root)
      root=$2
      shift
      ;;
    *)
      echo "usage: $0 [-q] [--root DIR]" >&2
      exit 2
      ;;
  esac
  shift
done
cd "$root/src"

# Bottom first; the modules of one line lie side by side and use none of each other.
order=(
  "Zem"
  "Scripting Platform Logging LogParser"
  "State HardcodedGameStuff"
  "Lua"
  "PelliwayServer"
  "proxy"
)
levels=$(printf '%s|' "${order[@]}")

# The layers of Zem, bottom first: each a sub-folder of src/Zem/ with, beside it, the
# header of its name when it has one; a layer uses only itself and those before it.
zemOrder=(Base Core Util HttpLowlevel Client Store)
zemLayers="${zemOrder[*]}"

# The build file with its comments dropped, as one line.
build=$(sed 's/#.*$//' CMakeLists.txt | tr '\n\t' '  ')

find . -type f \( -name '*.h' -o -name '*.cpp' \) | sed 's|^\./||' | sort |
  awk -v levels="$levels" -v zemLayers="$zemLayers" -v build="$build" -v quiet="$quiet" '
function module_of(path, first) {
  if (path ~ /^\.\.(\/|$)/) return ""
  first = path
  sub(/\/.*/, "", first)
  sub(/\.[^.]*$/, "", first)
  return first
}
# The layer of a file of Zem: its sub-folder, or the name of a header beside them.
function layer_of(path, rest) {
  rest = path
  if (!sub(/^Zem\//, "", rest)) return ""
  if (!sub(/\/.*/, "", rest)) sub(/\.[^.]*$/, "", rest)
  return rest in zemLevel ? rest : ""
}
# "a/./b/../c" -> "a/c"; a path that leaves src/ keeps its leading "..".
function normal(path, parts, n, i, out, depth, kept) {
  n = split(path, parts, "/")
  depth = 0
  for (i = 1; i <= n; i++) {
    if (parts[i] == "" || parts[i] == ".") continue
    if (parts[i] == ".." && depth > 0 && kept[depth] != "..") { depth--; continue }
    kept[++depth] = parts[i]
  }
  out = ""
  for (i = 1; i <= depth; i++) out = out (i > 1 ? "/" : "") kept[i]
  return out
}
function exists(path, line, found) {
  if (path in files) return 1
  if (path !~ /^\.\./) return 0
  found = (getline line < path) >= 0
  close(path)
  return found
}
function levelOf(module) {
  return module in level ? level[module] : 0
}
function refuse(text) {
  print text
  failed = 1
}
# The words of every call of `command` in the build file, one call per entry.
function calls(command, found, rest, text, n) {
  n = 0
  rest = build
  while (match(rest, command "[ ]*\\([^)]*\\)")) {
    text = substr(rest, RSTART, RLENGTH)
    sub(/^[^(]*\(/, "", text)
    sub(/\)$/, "", text)
    found[++n] = text
    rest = substr(rest, RSTART + RLENGTH)
  }
  return n
}
BEGIN {
  n = split(zemLayers, names, " ")
  for (i = 1; i <= n; i++) zemLevel[names[i]] = i
  n = split(levels, line, "|")
  for (i = 1; i <= n; i++) {
    m = split(line[i], names, " ")
    for (j = 1; j <= m; j++) level[names[j]] = i
  }
  # The library of each module: the target whose sources lie in its folder.
  n = calls("add_(library|executable)", made)
  for (i = 1; i <= n; i++) {
    m = split(made[i], words, " ")
    for (j = 2; j <= m; j++) {
      if (words[j] !~ /\.(cpp|h)$/) continue
      library[module_of(words[j])] = words[1]
      moduleOf[words[1]] = module_of(words[j])
    }
  }
  n = calls("target_link_libraries", links)
  for (i = 1; i <= n; i++) {
    m = split(links[i], words, " ")
    for (j = 2; j <= m; j++) {
      if (!(words[1] in moduleOf) || !(words[j] in moduleOf)) continue
      from = moduleOf[words[1]]
      to = moduleOf[words[j]]
      linked[from, to] = 1
      if (!(from in level) || !(to in level)) {
        refuse("src/CMakeLists.txt: " words[1] " links " words[j] ": a module outside the order")
      } else if (level[to] >= level[from]) {
        refuse("src/CMakeLists.txt: " words[1] " links " words[j] ": " from " may not use " to)
      }
    }
  }
}
{ files[$0] = 1; listed[++count] = $0 }
END {
  # The outermost namespace of each file of the modules above the bottom one, but
  # the one of the bottom module itself (its name in lower case), which some extend.
  for (f = 1; f <= count; f++) {
    file = listed[f]
    if (levelOf(module_of(file)) == 1) continue
    while ((getline text < file) > 0) {
      if (text !~ /^[ \t]*namespace[ \t]+[A-Za-z_]/) continue
      sub(/^[ \t]*namespace[ \t]+/, "", text)
      sub(/[^A-Za-z0-9_].*/, "", text)
      aboveOpens[text] = 1
      break
    }
    close(file)
  }
  for (name in level) if (level[name] == 1) delete aboveOpens[tolower(name)]
  for (name in aboveOpens) upper = upper (upper ? "|" : "") name

  for (f = 1; f <= count; f++) {
    file = listed[f]
    from = module_of(file)
    bottom = levelOf(from) == 1
    folder = file
    if (!sub(/\/[^\/]*$/, "", folder)) folder = ""
    layer = bottom ? layer_of(file) : ""
    if (bottom && layer == "")
      refuse("src/" file ": a file of Zem in none of its layers (" zemLayers ")")
    number = 0
    while ((getline text < file) > 0) {
      number++
      code = text
      sub(/\/\/.*/, "", code)
      if (bottom && upper != "" &&
          match(code, "(^|[^A-Za-z0-9_])(" upper ")::|namespace[ \t]+(" upper ")([^A-Za-z0-9_]|$)")) {
        named = substr(code, RSTART, RLENGTH)
        sub(/^namespace[ \t]+/, "", named)
        gsub(/[^A-Za-z0-9_]/, "", named)
        refuse("src/" file ":" number " names " named ", a namespace of the modules above " from)
      }
      if (text !~ /^[ \t]*#[ \t]*include[ \t]*[<"]/) continue
      written = text
      sub(/^[ \t]*#[ \t]*include[ \t]*/, "", written)
      angled = substr(written, 1, 1) == "<"
      written = substr(written, 2)
      sub(angled ? ">.*" : "\".*", "", written)
      if (written ~ /^\//) continue
      header = ""
      if (!angled && exists(normal((folder == "" ? "" : folder "/") written)))
        header = normal((folder == "" ? "" : folder "/") written)
      else if (exists(normal(written)))
        header = normal(written)
      if (header == "") continue
      to = module_of(header)
      if (to == from) {
        below = layer_of(header)
        if (layer != "" && below != "" && zemLevel[below] > zemLevel[layer])
          refuse("src/" file " includes " written ": Zem/" layer " may not use Zem/" below)
        continue
      }
      if (to == "" || !(from in level) || !(to in level)) {
        refuse("src/" file " includes " written ": a module outside the order")
      } else if (level[to] >= level[from]) {
        refuse("src/" file " includes " written ": " from " may not use " to)
      } else if (!((from, to) in linked)) {
        refuse("src/" file " includes " written ": " (from in library ? library[from] : from) \
               " does not link " (to in library ? library[to] : to) " in src/CMakeLists.txt")
      }
    }
    close(file)
  }
  if (failed) {
    print "include order: a module uses one it may not, or does not link"
    exit 1
  }
  if (!quiet) print "include order: every include goes down the module order, over a link edge, and down the layers of Zem"
}'
