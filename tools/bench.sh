#!/usr/bin/env bash
# Prints the benchmark figures of the built programs; ./run bench builds first.  About three
# minutes, most of it the minute of normal polling.
#   VANTOR_BUILD        where the programs are (default ./build)
#   BENCH_POLL_SECONDS  length of the polling measurement (default 60)
#   BENCH_FLOOD_FRAMES  replies in the flood (default 20000)
#   BENCH_ROUNDS        rounds of 8 summation replies for the latency (default 50)
#   BENCH_KEYS          keys for the key latency (default 200)
#   BENCH_HOURLY        'c' keys for the hourly summarising (default 20)
#   BENCH_FULL          'C' keys over a year of 8 taps' logs (default 3; BENCH_FULL_DAYS days)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${VANTOR_BUILD:-$root/build}
for exe in vantor_tap bench_line bench_compress gen_tap_log; do
  if [ ! -x "$build/$exe" ]; then
    echo "bench: $build/$exe is missing; ./run bench builds it" >&2
    exit 1
  fi
done
export VANTOR_TAP=$build/vantor_tap VANTOR_BUILD=$build

echo "== reply frames taken from the serial line (pseudo-terminal), sent back to back"
"$build/bench_line" flood "${BENCH_FLOOD_FRAMES:-20000}"
echo "== summation reply to its tap log line"
"$build/bench_line" latency "${BENCH_ROUNDS:-50}"
echo "== a key to the line that acts on it"
"$build/bench_line" key "${BENCH_KEYS:-200}"
echo "== hourly summarising: the key 'c' to the last file it puts in place"
"$build/bench_line" hourly "${BENCH_HOURLY:-20}"
echo "== full summarising: the key 'C' over a year of 8 taps' logs, and the keys meanwhile"
"$build/bench_line" full "${BENCH_FULL:-3}"
echo "== normal polling of 8 taps (idle CPU), and peak resident memory"
"$build/bench_line" poll "${BENCH_POLL_SECONDS:-60}"

echo "== summarising a year of one-minute readings ('C'), and awk over the same log"
scratch=$(mktemp -d "${TMPDIR:-/tmp}/bench_XXXXXX")
trap 'rm -rf "$scratch"' EXIT
log=$scratch/tap_40B18D57.csv
"$build/gen_tap_log" "$log" >/dev/null
compress_out=$("$build/bench_compress" "$log")
echo "$compress_out"

# The same hourly means in one pass of awk, one day file each.
mkdir -p "$scratch/awk"
awk_once() {
  awk -F, -v dir="$scratch/awk" '
    function flush() {
      if (n > 0) printf "%s,%s:00, %f\n", day, hour, sum / n > file
    }
    {
      h = substr($2, 1, 2)
      if ($1 != day || h != hour) {
        flush()
        if ($1 != day) {
          if (file != "") close(file)
          day = $1
          file = dir "/" substr(day, 3, 2) substr(day, 6, 2) substr(day, 9, 2) ".csv"
        }
        hour = h; sum = 0; n = 0
      }
      sum += $3; n++
    }
    END { flush(); if (file != "") close(file) }' "$log"
}
awk_ms=()
for _ in 1 2 3 4 5; do
  rm -rf "$scratch/awk"
  mkdir "$scratch/awk"
  t0=$(date +%s%N)
  awk_once
  t1=$(date +%s%N)
  awk_ms+=($(( (t1 - t0) / 1000000 )))
done
median() { printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
awk_median=$(median "${awk_ms[@]}")
echo "awk: one pass, the same hourly means into $(ls "$scratch/awk" | wc -l) new day files:" \
  "median ${awk_median} ms of 5 (${awk_ms[*]})"
# Each kind of 'C' run beside this awk, which writes one day file a day as 'C' does.
grep '^full run ' <<<"$compress_out" | while IFS= read -r line; do
  what=${line#full run }
  what=${what%%:*}
  ms=$(sed -n 's/.*median \([0-9.]*\) ms.*/\1/p' <<<"$line")
  [ -n "$ms" ] && [ "$awk_median" -gt 0 ] || continue
  awk -v w="$what" -v m="$ms" -v a="$awk_median" 'BEGIN {
    printf "C vs awk into day files, %s: %.1f ms / %d ms = %.2f (aim <= 0.33)\n", w, m, a, m / a }'
done

if [ -x "$root/tools/bench_mqtt.sh" ]; then
  echo "== idle CPU with and without MQTT"
  "$root/tools/bench_mqtt.sh"
fi

if [ -x "$root/tools/bench_http.sh" ]; then
  echo "== the web side (--http)"
  "$root/tools/bench_http.sh"
fi
