#!/usr/bin/env bash
# The demo: the tap monitor against the simulated radio module and taps, in a scratch working
# directory.  ./run demo builds first and then runs this.
#   DEMO_DIR     working directory (default ./demo)
#   VANTOR_BUILD where vantor_tap and xbee_sim are (default ./build)
#   DEMO_HTTP    where the dashboard listens, [ADDR:]PORT (default 127.0.0.1:8080)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/tools/sim_link.sh"
build=${VANTOR_BUILD:-$root/build}
# A tree built for another machine runs through its emulator (VANTOR_EMULATOR="qemu-arm -L /").
emulator=${VANTOR_EMULATOR:-}
work=${DEMO_DIR:-$root/demo}

for exe in vantor_tap xbee_sim; do
  if [ ! -x "$build/$exe" ]; then
    echo "demo: $build/$exe is missing; ./run demo builds it" >&2
    exit 1
  fi
done

# The same layout as a site's, with the demo's own notice.
"$root/site/vantor_tap-setup" "$work" >/dev/null
work=$(cd "$work" && pwd)

taps=(--tap 0013A20040B18D57:fridge:fridge --tap 0013A20040B18D5A:tv:tv
      --tap 0013A20040C2117E:kettle:kettle)
lamp=0013A20040D4E5F6:lamp:40
if [ ! -f "$work/tap_list.txt" ]; then
  printf '%s\n' "0013A200 40B18D57 fridge" "0013A200 40B18D5A tv" "0013A200 40C2117E kettle" \
    > "$work/tap_list.txt"
fi
# The taps keep their meters from one demo to the next, so the logs never go backwards.
taps+=(--state "$work/meters.txt")
# Paired in an earlier run: the lamp is in the network from the start this time, and the
# notice no longer says that J pairs it.
notice=(-e '')
if grep -qi '^0013A200 40D4E5F6' "$work/tap_list.txt"; then
  taps+=(--tap "$lamp")
  j_line='  J   open the network (the lamp is paired already: no tap waits to join)'
  notice=(-e 's/^(a lamp) that waits to join the network\./(a lamp) paired in an earlier demo./'
          -e "s/^  J   open the network: the lamp joins.*/$j_line/")
else
  taps+=(--join-tap "$lamp")
fi
sed "${notice[@]}" "$root/tools/demo/vantor_readme.txt" >"$work/data/vantor_readme.txt.part"
mv -f "$work/data/vantor_readme.txt.part" "$work/data/vantor_readme.txt"

link=$work/xbee0
$emulator "$build/xbee_sim" --link "$link" --log "$work/frames.log" "${taps[@]}" \
  > "$work/xbee_sim.out" 2>&1 &
sim=$!
stop_sim() {
  kill -TERM "$sim" 2>/dev/null || true
  wait "$sim" 2>/dev/null || true
}
trap stop_sim EXIT
trap 'exit 130' INT TERM

if ! await_link "$link" "$sim"; then
  echo "demo: xbee_sim made no link at $link:" >&2
  cat "$work/xbee_sim.out" >&2
  exit 1
fi

# MQTT when a broker answers on localhost (mosquitto's default port).
mqtt=()
mqtt_info="off (no broker on localhost:1883)"
if (exec 3<>/dev/tcp/127.0.0.1/1883) 2>/dev/null; then
  mqtt=(--mqtt mqtt://127.0.0.1:1883)
  mqtt_info="mqtt://127.0.0.1:1883 (watch: mosquitto_sub -v -t 'vantor_tap/#')"
fi

http=${DEMO_HTTP:-127.0.0.1:8080}
case "$http" in *:*) http_url=http://$http/ ;; *) http_url=http://127.0.0.1:$http/ ;; esac

cat <<INFO
demo: dashboard          $http_url (metrics: ${http_url}metrics)
demo: working directory  $work
demo: simulated module   $link (frames logged in $work/frames.log)
demo: status page        file://$work/htdocs/index.html (rewritten every 20 s)
demo: graph pages        file://$work/htdocs/ (after 'c', or at the full hour)
demo: MQTT               $mqtt_info
demo: or browse it all   cd $work/htdocs && python3 -m http.server 8080

INFO

cd "$work"
status=0
$emulator "$build/vantor_tap" "${mqtt[@]}" --http "$http" "$link" || status=$?
exit "$status"
