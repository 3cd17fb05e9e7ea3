#!/usr/bin/env bash
# The README's limits are the "//> " lines of src/Zem/Base/Limits.h, in their order,
# between the README's two limits markers. With no argument, writes them there;
# with --check, changes nothing and fails (showing the difference) when the README
# says otherwise than the header.
set -euo pipefail
cd "$(dirname "$0")/.."
header=src/Zem/Base/Limits.h
readme=README.md
begin='<!-- limits: made from src/Zem/Base/Limits.h by tools/readme-limits.sh -->'
end='<!-- end of limits -->'

for marker in "$begin" "$end"; do
  if [ "$(grep -cxF -- "$marker" "$readme")" -ne 1 ]; then
    echo "readme-limits: $readme needs the line \"$marker\" exactly once" >&2
    exit 1
  fi
done

made=$(mktemp)
trap 'rm -f "$made"' EXIT
# "//> text" gives "text", a bare "//>" an empty line.
made_text=$(sed -n -e 's|^//> ||p' -e 's|^//>$||p' "$header")
if [ -z "$made_text" ]; then
  echo "readme-limits: $header has no \"//> \" lines" >&2
  exit 1
fi
awk -v begin="$begin" -v end="$end" -v text="$made_text" '
  $0 == begin { print; print text; skipping = 1; next }
  $0 == end { skipping = 0 }
  !skipping { print }
' "$readme" >"$made"

if [ "${1:-}" = "--check" ]; then
  if ! diff -u "$readme" "$made"; then
    echo "readme-limits: the README's limits differ from $header;" \
      "tools/readme-limits.sh writes them" >&2
    exit 1
  fi
  exit 0
fi
cat "$made" >"$readme"
