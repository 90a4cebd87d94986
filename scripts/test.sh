#!/bin/sh
# Installs what is missing, builds Vellumo and runs every test.
set -e
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${VELLUMO_BUILD_DIR:-$ROOT/build}
"$ROOT/scripts/setup.sh"
# Code that does not follow .clang-format fails the run (scripts/format.sh reformats it).
"$ROOT/scripts/format.sh" --check
cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$BUILD" -j"$(nproc)"
cd "$BUILD"
ctest --output-on-failure -j"${VELLUMO_TEST_JOBS:-2}"
if [ -x "$ROOT/scripts/fuzz.sh" ] && [ "${VELLUMO_SKIP_FUZZ:-0}" != 1 ]; then
  "$ROOT/scripts/fuzz.sh" "$BUILD/fuzz"
fi
