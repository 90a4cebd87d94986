#!/bin/bash
# Whole-process time of sending one mail with a 20 MiB attachment to the private Postfix of
# tests/servers, for two builds of bench_smtp_send run in turn (A B A B ...), with the median
# of each and the median of the ratios A/B pair by pair.
#   compare_send.sh A_BINARY B_BINARY [PAIRS]     (default 7 pairs; needs root, like the tests)
set -e
here=$(cd "$(dirname "$0")" && pwd)
servers=$here/../../tests/servers
a=$1
b=$2
pairs=${3:-7}
[ -x "$a" ] && [ -x "$b" ] || { echo "usage: $0 A_BINARY B_BINARY [PAIRS]" >&2; exit 2; }
dir=$(mktemp -d /tmp/vm.XXXXXX)
stop() {
  "$servers/postfix.sh" stop "$dir" >/dev/null 2>&1 || true
  "$servers/dovecot.sh" stop "$dir" >/dev/null 2>&1 || true
  rm -rf "$dir"
}
trap stop EXIT
"$servers/dovecot.sh" start "$dir" >/dev/null
port=$("$servers/postfix.sh" start "$dir" | cut -d' ' -f1)
head -c $((20 * 1024 * 1024)) /dev/urandom >"$dir/big.bin"
maildir=$dir/mail/bob/Maildir

run() {  # run BINARY -> seconds
  local t0 t1
  t0=$(date +%s.%N)
  "$1" "127.0.0.1:$port" "$dir/big.bin" >/dev/null || { echo "send failed: $1" >&2; exit 1; }
  t1=$(date +%s.%N)
  # Postfix delivers after the reply; the mailbox is emptied before the next run.
  sleep 1
  find "$maildir/new" "$maildir/cur" -type f -delete
  awk -v a="$t0" -v b="$t1" 'BEGIN {printf "%.4f\n", b - a}'
}

run "$a" >/dev/null  # warm-up
run "$b" >/dev/null
ta=() tb=() ratios=()
for ((i = 0; i < pairs; i++)); do
  x=$(run "$a")
  y=$(run "$b")
  ta+=("$x") tb+=("$y") ratios+=("$(awk -v a="$x" -v b="$y" 'BEGIN {printf "%.4f\n", a / b}')")
done
median() { printf '%s\n' "$@" | sort -g | awk '{v[NR]=$1} END {print (NR % 2) ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2}'; }
printf 'A %s: median %.3f s\n' "$a" "$(median "${ta[@]}")"
printf 'B %s: median %.3f s\n' "$b" "$(median "${tb[@]}")"
printf 'A/B pair by pair: median %.3f (%d pairs)\n' "$(median "${ratios[@]}")" "$pairs"
