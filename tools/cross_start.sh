#!/usr/bin/env bash
# A cross-built vantor-tap package on the build machine: its programs unpacked and, under the
# board's emulator (qemu-arm or qemu-aarch64 with the multiarch libraries, -L /), its monitor
# started in a working directory laid out by its vantor_tap-setup against its own simulator,
# until a tap's answer is printed; then SIGTERM, "Bye!" and status 0.  Without the emulator the
# programs are only looked at.
#   tools/cross_start.sh PACKAGE.deb   (VANTOR_CROSS_SECONDS: the wait for an answer, default 90;
#                                       VANTOR_CROSS_START=no: only looked at)
set -euo pipefail
cd "$(dirname "$0")/.."
. tools/sim_link.sh
deb=$(cd "$(dirname "$1")" && pwd)/${1##*/}
seconds=${VANTOR_CROSS_SECONDS:-90}
say() { echo "package: $*"; }
fail() {
  echo "package: $*" >&2
  exit 1
}

arch=$(dpkg-deb -f "$deb" Architecture)
case $arch in
  armhf) emulator=qemu-arm ;;
  arm64) emulator=qemu-aarch64 ;;
  *) emulator= ;;
esac
tmp=$(mktemp -d)
sim=
app=
finish() {
  local pid
  for pid in $app $sim; do
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$tmp"
}
trap finish EXIT
trap 'exit 130' INT TERM

dpkg-deb -x "$deb" "$tmp/root"
bin=$tmp/root/usr/bin
say "$arch: $(file -b "$bin/vantor_tap" | cut -d, -f1-2)"
if [ "${VANTOR_CROSS_START:-yes}" = no ]; then
  exit 0
fi
if [ -z "$emulator" ] || ! command -v "$emulator" >/dev/null; then
  say "$arch: no emulator here, so not started"
  exit 0
fi
run=("$emulator" -L /)

"${run[@]}" "$bin/vantor_tap" --version >"$tmp/version.txt" 2>&1 ||
  fail "$arch: vantor_tap --version: $(cat "$tmp/version.txt")"
VANTOR_SITE=$tmp/root/usr/share/vantor-tap/site "$bin/vantor_tap-setup" "$tmp/work" >/dev/null
"${run[@]}" "$bin/xbee_sim" --link "$tmp/ttyUSB0" >"$tmp/sim.txt" 2>&1 &
sim=$!
await_link "$tmp/ttyUSB0" "$sim" || fail "$arch: xbee_sim made no link: $(cat "$tmp/sim.txt")"
printf '%s\n' "0013A200 40B18D57 fridge" >"$tmp/work/tap_list.txt"
(cd "$tmp/work" && exec setsid "${run[@]}" "$bin/vantor_tap" --yes "$tmp/ttyUSB0") \
  </dev/null >"$tmp/console.txt" 2>&1 &
app=$!
# Power is asked for at seconds 5, 25 and 45, so an answer comes within half a minute.
answered=no
for _ in $(seq $((seconds * 4))); do
  if grep -q "Recieved from Tap" "$tmp/console.txt"; then answered=yes; break; fi
  kill -0 "$app" 2>/dev/null || break
  sleep 0.25
done
[ "$answered" = yes ] || fail "$arch: no tap answered within $seconds s: $(cat "$tmp/console.txt")"
kill -TERM "$app"
status=0
wait "$app" || status=$?
app=
[ "$status" = 0 ] || fail "$arch: status $status after SIGTERM: $(cat "$tmp/console.txt")"
grep -q "Bye!" "$tmp/console.txt" || fail "$arch: no Bye!: $(cat "$tmp/console.txt")"
say "$arch: $(head -n 1 "$tmp/version.txt") started under $emulator against its simulator: a tap answered, Bye! and status 0 on SIGTERM (${SECONDS} s)"
