#!/usr/bin/env bash
# Figures of the web side: the dashboard's whole transfer, /api/state with 8 taps, histories
# out of a year's logs, and idle CPU and private memory of the monitor polling 8 simulated taps
# without --http and with it and one dashboard open in a headless Chromium.
#   VANTOR_BUILD        where the programs are (default ./build)
#   BENCH_POLL_SECONDS  length of each idle measurement (default 60)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${VANTOR_BUILD:-$root/build}
secs=${BENCH_POLL_SECONDS:-60}
for exe in vantor_tap bench_line bench_http gen_tap_log; do
  if [ ! -x "$build/$exe" ]; then
    echo "bench_http: $build/$exe is missing; ./run bench builds it" >&2
    exit 1
  fi
done
scratch=$(mktemp -d "${TMPDIR:-/tmp}/bench_http_XXXXXX")
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$scratch"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}
port=$(free_port)
url=http://127.0.0.1:$port
# bench_line starts the program it is given; this one puts the HTTP option before the port and
# execs, so the measured process is the monitor itself.
printf '#!/bin/sh\nexec "%s" --http 127.0.0.1:%s "$@"\n' "$build/vantor_tap" "$port" \
  > "$scratch/vantor_tap_http"
chmod +x "$scratch/vantor_tap_http"

await_server() {
  for _ in $(seq 1 600); do
    curl -sf -o /dev/null "$url/api/state" && return 0
    sleep 0.1
  done
  echo "bench_http: no server on $url" >&2
  return 1
}

echo "== the dashboard's whole transfer and /api/state, 8 taps"
VANTOR_TAP=$scratch/vantor_tap_http "$build/bench_line" poll 20 > "$scratch/short.out" &
pids+=($!)
await_server
today=$(date +%F)
total=0
for path in / /api/state "/api/history?tap=all&from=$today&to=$today&step=hour" \
            "/chart.svg?tap=all&from=$today&to=$today&step=hour"; do
  bytes=$(curl -s -o /dev/null -w '%{size_download}' "$url$path")
  printf '  %-60s %6d bytes\n' "$path" "$bytes"
  total=$((total + bytes))
done
awk -v t="$total" 'BEGIN { printf "dashboard, whole transfer (page with its styles and script, first data): %.1f KB (aim <= 100 KB)\n", t / 1024 }'
"$build/bench_http" state "$port" 2000
wait "${pids[0]}" || true

echo "== histories out of a year's one-minute logs of 8 taps"
"$build/gen_tap_log" "$scratch/year.csv" >/dev/null
mkdir -p "$scratch/logs"
for name in $("$build/bench_http" names); do ln "$scratch/year.csv" "$scratch/logs/$name"; done
"$build/bench_http" history "$scratch/logs"

echo "== idle CPU and private memory, 8 taps, $secs s: without --http, then with it and a dashboard open"
VANTOR_TAP=$build/vantor_tap "$build/bench_line" poll "$secs" | grep -E '^(poll: [0-9]|memory:)' \
  | sed 's/^/  without: /'
VANTOR_TAP=$scratch/vantor_tap_http "$build/bench_line" poll "$secs" > "$scratch/with.out" &
bench=$!
pids+=($bench)
await_server
sandbox=()
[ "$(id -u)" != 0 ] || sandbox=(--no-sandbox)
chromium --headless "${sandbox[@]}" --disable-gpu --no-first-run --disable-background-networking \
  --disable-component-update --disable-sync --user-data-dir="$scratch/chromium" \
  "$url/" >/dev/null 2>&1 &
pids+=($!)
wait "$bench" || true
grep -E '^(poll: [0-9]|memory:)' "$scratch/with.out" | sed 's/^/  with:    /'
