#!/usr/bin/env bash
# Fails when a C++ file of src/, tests/ or bench/ is not formatted as .clang-format
# says, naming each such file. With --fix it formats them in place instead.
set -euo pipefail
cd "$(dirname "$0")/.."
if ! command -v clang-format >/dev/null; then
  echo "format: clang-format is not installed (tools/setup.sh --test installs it)"
  exit 1
fi
mapfile -t files < <(find src tests bench -path tests/e2e -prune -o \
  \( -name '*.h' -o -name '*.cpp' -o -name '*.cc' \) -print | sort)
if [ "${1:-}" = "--fix" ]; then
  clang-format -i "${files[@]}"
  exit 0
fi
if clang-format --dry-run --Werror "${files[@]}" 2>/dev/null; then
  echo "format: every file as .clang-format says"
  exit 0
fi
for file in "${files[@]}"; do
  clang-format "$file" | cmp -s - "$file" || echo "format: $file differs (tools/check-format.sh --fix)"
done
exit 1
