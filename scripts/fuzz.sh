#!/bin/sh
# Builds the message-model fuzz target with clang (libFuzzer, AddressSanitizer,
# UndefinedBehaviorSanitizer) in its own build folder and runs it for a bounded
# time. Exits non-zero on any finding (crash, sanitizer report, leak, time-out).
# Usage: scripts/fuzz.sh [BUILD_DIR]   (default build/fuzz in the checkout)
# Environment: FUZZ_SECONDS (default 60), FUZZ_JOBS (build jobs, default 4).
set -eu
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-$ROOT/build/fuzz}
SECONDS_TO_RUN=${FUZZ_SECONDS:-60}
JOBS=${FUZZ_JOBS:-4}

# A missing compiler is no finding: say so loudly and let the other tests decide.
if ! command -v clang++ >/dev/null || ! command -v clang >/dev/null; then
  echo "fuzz.sh: SKIPPED: clang is missing (scripts/setup.sh installs clang and libclang-rt-14-dev)" >&2
  exit 0
fi
CC=clang CXX=clang++ cmake -S "$ROOT/fuzz" -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD" -j"$JOBS" --target fuzz_message

CORPUS="$BUILD/corpus"
mkdir -p "$CORPUS"
# Seeds: the hand-made ones and the message fixtures of the tests, when present.
SEEDS="$ROOT/fuzz/seeds"
[ -d "$ROOT/tests/fixtures" ] && SEEDS="$SEEDS $ROOT/tests/fixtures"

ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1} \
UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1} \
"$BUILD/fuzz_message" -max_total_time="$SECONDS_TO_RUN" -max_len=65536 -timeout=20 -rss_limit_mb=2048 \
  -print_final_stats=1 -artifact_prefix="$BUILD/" "$CORPUS" $SEEDS
