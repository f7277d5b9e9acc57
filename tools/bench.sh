#!/usr/bin/env bash
# Prints the benchmark figures of the built programs; ./run bench builds first.
#   VANTOR_BUILD        where the programs are (default ./build)
#   BENCH_POLL_SECONDS  length of the polling measurement (default 60)
#   BENCH_FLOOD_FRAMES  replies in the flood (default 20000)
#   BENCH_ROUNDS        rounds of 8 summation replies for the latency (default 50)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${VANTOR_BUILD:-$root/build}
for exe in vantor_tap bench_line bench_compress gen_tap_log; do
  if [ ! -x "$build/$exe" ]; then
    echo "bench: $build/$exe is missing; ./run bench builds it" >&2
    exit 1
  fi
done
export VANTOR_TAP=$build/vantor_tap

echo "== (a) reply frames taken from the serial line (pseudo-terminal), sent back to back"
"$build/bench_line" flood "${BENCH_FLOOD_FRAMES:-20000}"
echo "== (c) summation reply to its tap log line"
"$build/bench_line" latency "${BENCH_ROUNDS:-50}"
echo "== (b) normal polling of 8 taps, and (d) peak resident memory"
"$build/bench_line" poll "${BENCH_POLL_SECONDS:-60}"

echo "== summarising a year of one-minute readings"
scratch=$(mktemp -d "${TMPDIR:-/tmp}/bench_XXXXXX")
trap 'rm -rf "$scratch"' EXIT
"$build/gen_tap_log" "$scratch/tap_40B18D57.csv" >/dev/null
"$build/bench_compress" "$scratch/tap_40B18D57.csv"
