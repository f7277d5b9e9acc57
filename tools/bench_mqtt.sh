#!/usr/bin/env bash
# Idle CPU and private memory of the monitor polling 8 simulated taps, without and with MQTT
# publishing to a mosquitto broker of its own on 127.0.0.1 (a free port, a scratch
# configuration).  Prints both figures side by side.  Sourced, it offers bench_mqtt_cpu [seconds] to another script.
#   VANTOR_BUILD        where the programs are (default ./build)
#   BENCH_POLL_SECONDS  length of each measurement (default 60)
set -euo pipefail

bench_mqtt_cpu() {
  local secs=${1:-${BENCH_POLL_SECONDS:-60}}
  local root build scratch port broker status=0
  root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
  build=${VANTOR_BUILD:-$root/build}
  local mosq=/usr/sbin/mosquitto
  [ -x "$mosq" ] || mosq=$(command -v mosquitto || true)
  if [ -z "$mosq" ] || [ ! -x "$build/bench_line" ]; then
    echo "bench_mqtt: needs mosquitto and $build/bench_line (./run bench builds it)" >&2
    return 1
  fi
  scratch=$(mktemp -d "${TMPDIR:-/tmp}/bench_mqtt_XXXXXX")
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])' 2>/dev/null \
    || echo 18830)
  printf 'listener %s 127.0.0.1\nallow_anonymous true\npersistence false\nlog_dest none\nuser %s\n' \
    "$port" "$(id -un)" > "$scratch/mosquitto.conf"
  "$mosq" -c "$scratch/mosquitto.conf" &
  broker=$!
  # bench_line starts the program it is given; this one puts the MQTT option before the port
  # and execs, so the measured process is the monitor itself.
  printf '#!/bin/sh\nexec "%s" --mqtt mqtt://127.0.0.1:%s "$@"\n' "$build/vantor_tap" "$port" \
    > "$scratch/vantor_tap_mqtt"
  chmod +x "$scratch/vantor_tap_mqtt"
  local plain with
  plain=$(VANTOR_TAP=$build/vantor_tap "$build/bench_line" poll "$secs" \
    | grep -E '^(poll: [0-9]|memory:)') || status=$?
  if [ "$status" = 0 ]; then
    with=$(VANTOR_TAP=$scratch/vantor_tap_mqtt "$build/bench_line" poll "$secs" \
      | grep -E '^(poll: [0-9]|memory:)') || status=$?
  fi
  kill -TERM "$broker" 2>/dev/null || true
  wait "$broker" 2>/dev/null || true
  rm -rf "$scratch"
  [ "$status" = 0 ] || return "$status"
  printf 'idle CPU and memory, 8 taps, %s s:\n  without MQTT\n%s\n  with MQTT\n%s\n' "$secs" \
    "$(sed 's/^/    /' <<<"$plain")" "$(sed 's/^/    /' <<<"$with")"
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  bench_mqtt_cpu "$@"
fi
