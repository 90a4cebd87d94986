#!/bin/sh
# Whole-process comparison: load every message file and extract every part, with
# our message model, with GMime 3 and with Python's email package, on the same
# files, side by side. Usage: compare_extract.sh BUILD_DIR [CORPUS_DIR ...]
# Without corpus folders it makes BUILD_DIR/bench-corpus/{mixed,reading,big,qp}.
set -e
BUILD=${1:?build directory}
shift
HERE=$(cd "$(dirname "$0")" && pwd)
OURS=$(find "$BUILD" -name bench_extract_ours -type f | head -n1)
GMIME=$(find "$BUILD" -name bench_extract_gmime -type f | head -n1)
[ -x "$OURS" ] || { echo "bench_extract_ours not built in $BUILD" >&2; exit 1; }
if [ $# -eq 0 ]; then
  CORPUS="$BUILD/bench-corpus"
  [ -d "$CORPUS/qp" ] || python3 "$HERE/make_corpus.py" "$CORPUS"
  set -- "$CORPUS/mixed" "$CORPUS/reading" "$CORPUS/big" "$CORPUS/qp"
fi
RUNS=${RUNS:-3}

# Best wall time of RUNS runs, in seconds.
best() {
  b=""
  for r in $(seq "$RUNS"); do
    s=$(date +%s.%N)
    "$@" > /dev/null
    e=$(date +%s.%N)
    t=$(echo "$e - $s" | bc -l)
    if [ -z "$b" ] || [ "$(echo "$t < $b" | bc -l)" = 1 ]; then b=$t; fi
  done
  echo "$b"
}

printf '%-22s %10s %12s %12s %12s %10s %10s\n' corpus MB ours_MB/s gmime_MB/s python_MB/s x_gmime x_python
for dir in "$@"; do
  files=$(find "$dir" -type f | sort)
  mb=$(cat $files | wc -c | awk '{printf "%.1f", $1/1000000}')
  # Warm the page cache so that every side reads from memory.
  cat $files > /dev/null
  # One run each for the counts, so that the three can be seen to agree.
  oo=$("$OURS" $files)
  to=$(best "$OURS" $files)
  if [ -x "$GMIME" ]; then og=$("$GMIME" $files); tg=$(best "$GMIME" $files); else tg=""; og="(not built)"; fi
  op=$(python3 "$HERE/extract_python.py" $files)
  tp=$(best python3 "$HERE/extract_python.py" $files)
  rate() { [ -n "$1" ] && echo "$mb / $1" | bc -l | awk '{printf "%.0f", $1}' || echo "-"; }
  ratio() { [ -n "$1" ] && echo "$1 / $to" | bc -l | awk '{printf "%.1f", $1}' || echo "-"; }
  printf '%-22s %10s %12s %12s %12s %10s %10s\n' "$(basename "$dir")" "$mb" "$(rate "$to")" "$(rate "$tg")" \
    "$(rate "$tp")" "$(ratio "$tg")" "$(ratio "$tp")"
  echo "    ours:   $oo"
  echo "    gmime:  $og"
  echo "    python: $op"
done
