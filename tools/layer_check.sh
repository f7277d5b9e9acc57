#!/usr/bin/env bash
# The XBee layer as another program gets it: installed from a build tree into a temporary
# prefix (headers, libxbee.a, xbee.pc), the examples built outside the tree with pkg-config, and
# remote_sensor run against the simulator's remote module.
#   tools/layer_check.sh [build-dir]   (default build/)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
. tools/sim_link.sh
build=$(cd "${1:-build}" && pwd)
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")

tmp=$(mktemp -d)
sim=
cleanup() {
  if [ -n "$sim" ]; then
    kill "$sim" 2>/dev/null || true
    wait "$sim" 2>/dev/null || true
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT
fail() {
  echo "layer: $*" >&2
  exit 1
}

cmake --install "$build" --prefix "$tmp/prefix" --component dev >"$tmp/install.txt"
pc=$(find "$tmp/prefix" -name xbee.pc)
[ -n "$pc" ] || fail "no xbee.pc installed: $(cat "$tmp/install.txt")"
[ ! -e "$tmp/prefix/bin" ] || fail "the layer's install brought programs too"
export PKG_CONFIG_PATH=${pc%/*}
[ "$(pkg-config --modversion xbee)" = "$version" ] || fail "xbee.pc says $(pkg-config --modversion xbee), not $version"

mkdir "$tmp/out"
make -s -C "$tmp/out" -f "$root/examples/Makefile" >"$tmp/make.txt" 2>&1 || fail "examples: $(cat "$tmp/make.txt")"
example=$tmp/out/remote_sensor
status=0
"$example" >/dev/null 2>&1 || status=$?
[ "$status" = 2 ] || fail "remote_sensor without arguments: status $status, not 2"

remote=0013A20011223344
"$build/xbee_sim" --link "$tmp/xbee0" --reply-delay 1:4 --remote "$remote:batt=0A3D" \
  >"$tmp/sim.txt" 2>&1 &
sim=$!
await_link "$tmp/xbee0" "$sim" || fail "xbee_sim made no link: $(cat "$tmp/sim.txt")"
timeout 60 "$example" "$tmp/xbee0" "$remote" >"$tmp/example.txt" 2>&1 ||
  fail "remote_sensor against the simulator: $(cat "$tmp/example.txt")"
grep -q "supply voltage: 3066 mV" "$tmp/example.txt" || fail "remote_sensor said: $(cat "$tmp/example.txt")"
echo "layer: installed xbee $version, examples built against it with pkg-config, remote_sensor ran (${SECONDS} s)"
