#!/bin/sh
# Formats every C and C++ source of the project with clang-format and the root .clang-format.
# --check: change nothing, list the files that differ and exit non-zero when there are any.
set -eu
ROOT=$(cd "$(dirname "$0")/.." && pwd)
cd "$ROOT"
CLANG_FORMAT=${CLANG_FORMAT:-clang-format}
files=$(git ls-files '*.cpp' '*.h' '*.c' 2>/dev/null || find . -path ./build -prune -o \( -name '*.cpp' -o -name '*.h' -o -name '*.c' \) -print)
if [ "${1:-}" = --check ]; then
  bad=""
  for f in $files; do
    "$CLANG_FORMAT" --style=file "$f" | cmp -s - "$f" || bad="$bad $f"
  done
  if [ -n "$bad" ]; then
    echo "These files do not follow .clang-format (run scripts/format.sh):" >&2
    for f in $bad; do echo "  $f" >&2; done
    exit 1
  fi
  exit 0
fi
# shellcheck disable=SC2086
"$CLANG_FORMAT" --style=file -i $files
