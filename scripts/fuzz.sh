#!/bin/sh
# Builds the fuzz targets with clang (libFuzzer, AddressSanitizer, UndefinedBehaviorSanitizer)
# in their own build folder and runs each for a bounded time. Exits non-zero on any finding
# (crash, sanitizer report, broken check, leak, time-out); the input is left in
# BUILD/artifacts/<target>/. Keep each finding as fuzz/crashes/<target>/<what-it-broke>:
# the replay tests of the normal build run every kept input.
# Usage: scripts/fuzz.sh [BUILD_DIR] [TARGET...]   (default build/fuzz, every target)
# Environment: FUZZ_SECONDS (per target, default 14), FUZZ_JOBS (build jobs, default 4).
set -eu
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-$ROOT/build/fuzz}
[ $# -gt 0 ] && shift
ALL="message header_text decoders roundtrip store settings pop3 smtp"
TARGETS=${*:-$ALL}
SECONDS_TO_RUN=${FUZZ_SECONDS:-14}
# On a developer's shared machine four build jobs; CI has the machine to itself.
if [ "${CI:-}" = true ]; then JOBS=${FUZZ_JOBS:-$(nproc)}; else JOBS=${FUZZ_JOBS:-4}; fi

# A missing compiler is no finding: say so loudly and let the other tests decide.
if ! command -v clang++ >/dev/null || ! command -v clang >/dev/null; then
  echo "fuzz.sh: SKIPPED: clang is missing (scripts/setup.sh installs clang and libclang-rt-14-dev)" >&2
  exit 0
fi
LAUNCHER=""
command -v ccache >/dev/null && LAUNCHER="-DCMAKE_CXX_COMPILER_LAUNCHER=ccache"
CC=clang CXX=clang++ cmake -S "$ROOT/fuzz" -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo $LAUNCHER >/dev/null
# One build of the wanted targets (several --target names would be built one after another).
if [ "$TARGETS" = "$ALL" ]; then
  cmake --build "$BUILD" -j"$JOBS"
else
  set --
  for t in $TARGETS; do set -- "$@" "fuzz_$t"; done
  cmake --build "$BUILD" -j"$JOBS" --target "$@"
fi

failed=""
for t in $TARGETS; do
  corpus="$BUILD/corpus/$t"
  artifacts="$BUILD/artifacts/$t"
  mkdir -p "$corpus" "$artifacts"
  # Seeds: the target's own, its kept findings, and the message fixtures for the message readers.
  seeds=""
  [ -d "$ROOT/fuzz/seeds/$t" ] && seeds="$ROOT/fuzz/seeds/$t"
  [ -d "$ROOT/fuzz/crashes/$t" ] && seeds="$seeds $ROOT/fuzz/crashes/$t"
  case $t in
    message|store|decoders) seeds="$seeds $ROOT/fuzz/seeds/message"
      [ -d "$ROOT/tests/fixtures" ] && seeds="$seeds $ROOT/tests/fixtures" ;;
  esac
  dict=""
  [ -f "$ROOT/fuzz/dict/$t.dict" ] && dict="-dict=$ROOT/fuzz/dict/$t.dict"
  echo "fuzz.sh: $t for ${SECONDS_TO_RUN}s"
  if ! ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1} \
       UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1} \
       "$BUILD/fuzz_$t" -max_total_time="$SECONDS_TO_RUN" -max_len=65536 -timeout=20 -rss_limit_mb=2048 \
         -print_final_stats=1 -artifact_prefix="$artifacts/" $dict "$corpus" $seeds \
         >"$BUILD/$t.log" 2>&1; then
    tail -n 60 "$BUILD/$t.log" >&2
    echo "fuzz.sh: FINDING in $t: input kept in $artifacts/ (log $BUILD/$t.log)" >&2
    failed="$failed $t"
  else
    grep -E "^stat::number_of_executed_units|^#[0-9]+ *DONE" "$BUILD/$t.log" | tail -n 2 || true
  fi
done
if [ -n "$failed" ]; then
  echo "fuzz.sh: findings in:$failed" >&2
  exit 1
fi
echo "fuzz.sh: no finding"
