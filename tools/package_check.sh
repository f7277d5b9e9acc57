#!/usr/bin/env bash
# The Debian packages as a site gets them: vantor-tap and libxbee-vantor-dev built from a build
# tree and checked by lintian (an error or a warning fails).  With VANTOR_SYSTEM=yes, as root
# (./run test does so only in CI or with --system): both installed with dpkg, the installed
# unit's start run as systemd would run it (its user and groups, its working directory, no
# terminal) against the simulator for a minute, examples/ built out of the tree against the
# installed layer with pkg-config, then both removed and purged, with the data directory kept.
# A machine that has the package or /var/lib/vantor_tap of its own is left alone.  A
# cross-built tree's package is looked at and, where its emulator is there (qemu-arm,
# qemu-aarch64), its monitor started against its simulator until a tap answers.
#   tools/package_check.sh [build-dir]   (default build/; VANTOR_CHECK_SECONDS, default 60)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
. tools/sim_link.sh
build=$(cd "${1:-build}" && pwd)
seconds=${VANTOR_CHECK_SECONDS:-60}
data=/var/lib/vantor_tap
unit=/lib/systemd/system/vantor_tap.service
# What a run cut short left, so that the next one clears it first.
mark=/var/tmp/vantor-tap-package-check

say() { echo "package: $*"; }
fail() {
  echo "package: $*" >&2
  exit 1
}

rm -f "$build"/package/*.deb
(cd "$build" && cpack >"$build/package/cpack.txt" 2>&1) || fail "cpack: $(tail -n 20 "$build/package/cpack.txt")"
deb=$(ls "$build"/package/vantor-tap_*.deb)
dev=$(ls "$build"/package/libxbee-vantor-dev_*.deb)
say "built ${deb#"$build"/}: Depends: $(dpkg-deb -f "$deb" Depends)"
say "built ${dev#"$build"/}: $(dpkg-deb -c "$dev" | grep -c '\.h$') headers, $(dpkg-deb -c "$dev" | grep -o '[^/]*\.\(a\|pc\)$' | tr '\n' ' ')"

if command -v lintian >/dev/null; then
  # As root lintian says that it should not be; that line is no finding.
  if ! lintian --fail-on error,warning "$deb" "$dev" >"$build/package/lintian.txt" 2>&1; then
    fail "lintian: $(grep -v 'root privileges' "$build/package/lintian.txt")"
  fi
  say "lintian: no error or warning in either package"
else
  say "no lintian here: the packages are not checked against Debian's policy"
fi

arch=$(dpkg-deb -f "$deb" Architecture)
if [ "$arch" != "$(dpkg --print-architecture)" ]; then
  # A cross-built tree: its package is for the board, so it is looked at, not installed, and
  # its programs are started under the board's emulator where there is one.
  "$root/tools/cross_start.sh" "$deb"
  exit 0
fi
if [ "${VANTOR_SYSTEM:-}" != yes ]; then
  say "install, run and removal only in CI or with ./run test --system"
  exit 0
fi
if [ "$(id -u)" != 0 ]; then
  say "not root: install, run and removal skipped"
  exit 0
fi

# One check at a time on a machine, whichever tree it runs from.
exec {lock}>/run/lock/vantor-tap-package-check
flock -w 900 "$lock" || fail "another package check holds the machine"

installed() { [ "$(dpkg-query -W -f='${Status}' vantor-tap 2>/dev/null)" = "install ok installed" ]; }
# dpkg takes its lock at once or fails: another install on the machine is waited for.
dpkg_() {
  local i out
  for i in $(seq 120); do
    if out=$(dpkg "$@" 2>&1); then return 0; fi
    case $out in *"lock"*) sleep 2 ;; *) echo "$out" >&2; return 1 ;; esac
  done
  echo "$out" >&2
  return 1
}
clear_machine() {  # clear_machine USER-MADE (yes when the check made the user)
  local pkg
  for pkg in vantor-tap libxbee-vantor-dev; do
    if dpkg-query -W "$pkg" >/dev/null 2>&1; then dpkg_ --purge "$pkg" >/dev/null; fi
  done
  rm -rf "$data"
  if [ "$1" = yes ] && getent passwd vantor_tap >/dev/null; then
    userdel vantor_tap
    if getent group vantor_tap >/dev/null; then groupdel vantor_tap; fi
  fi
  rm -f "$mark"
}
if [ -f "$mark" ]; then
  say "clearing what a check cut short left"
  clear_machine "$(cat "$mark")"
fi
if installed || [ -e "$data" ] || [ -e /usr/bin/vantor_tap ] ||
  dpkg-query -W libxbee-vantor-dev >/dev/null 2>&1 || [ -e /usr/include/xbee ]; then
  say "this machine has vantor_tap, the XBee layer or $data: install, run and removal skipped"
  exit 0
fi
made_user=yes
if getent passwd vantor_tap >/dev/null; then made_user=no; fi
echo "$made_user" >"$mark"

tmp=$(mktemp -d)
chmod 755 "$tmp"
sim=
app=
stop() {
  local pid
  for pid in $app $sim; do
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  app=
  sim=
}
finish() {
  stop
  clear_machine "$made_user"
  rm -rf "$tmp"
}
trap finish EXIT
trap 'exit 130' INT TERM

dpkg_ -i "$deb" "$dev" >"$tmp/dpkg.txt" || fail "dpkg -i: $(cat "$tmp/dpkg.txt")"
version=$(dpkg-deb -f "$deb" Version)
[ "$(vantor_tap --version)" = "vantor_tap $version" ] || fail "vantor_tap --version: $(vantor_tap --version 2>&1)"
id -nG vantor_tap | grep -qw dialout || fail "the service's user: $(id vantor_tap 2>&1)"
[ "$(stat -c %U "$data")" = vantor_tap ] || fail "$data: $(ls -ld "$data" 2>&1)"
[ -f "$unit" ] || fail "no $unit"
if ls /etc/systemd/system/*.wants/vantor_tap.service >/dev/null 2>&1; then
  fail "the unit was enabled at install"
fi

# The unit's [Service] settings; a repeated key keeps its last value.
declare -A s=()
section=
while IFS= read -r line; do
  case $line in
    '' | '#'* | ';'*) ;;
    '['*) section=$line ;;
    *=*) [ "$section" = "[Service]" ] && s[${line%%=*}]=${line#*=} ;;
  esac
done <"$unit"
[ "${s[WorkingDirectory]}" = "$data" ] || fail "the unit works in ${s[WorkingDirectory]}"

# The simulated module and its three taps where the device would be, with a serial device's
# owner and mode.
"/usr/bin/xbee_sim" --link "$tmp/ttyUSB0" >"$tmp/sim.txt" 2>&1 &
sim=$!
await_link "$tmp/ttyUSB0" "$sim" || fail "xbee_sim made no link: $(cat "$tmp/sim.txt")"
tty=$(readlink -f "$tmp/ttyUSB0")
chgrp dialout "$tty"
chmod 660 "$tty"

# The environment as the unit gives it, the device as /etc/default/vantor_tap would set it.
declare -A env=()
for kv in ${s[Environment]:-}; do env[${kv%%=*}]=${kv#*=}; done
env[VANTOR_DEVICE]=$tmp/ttyUSB0
# A command line as systemd expands it: a word "$NAME" becomes the value's words, "${NAME}" the
# value as it stands.
expand() {
  local - w name out=()
  set -f
  for w in $1; do
    if [[ $w =~ ^\$([A-Za-z_][A-Za-z0-9_]*)$ ]]; then
      out+=(${env[${BASH_REMATCH[1]}]:-})
      continue
    fi
    while [[ $w =~ \$\{([A-Za-z_][A-Za-z0-9_]*)\} ]]; do
      name=${BASH_REMATCH[1]}
      w=${w//"\${$name}"/${env[$name]:-}}
    done
    out+=("$w")
  done
  argv=("${out[@]}")
}
as_unit=(setpriv --reuid="${s[User]}" --regid="${s[Group]:-${s[User]}}"
         --groups="${s[SupplementaryGroups]// /,}" env -i PATH=/usr/bin:/bin LANG=C.UTF-8)
for k in "${!env[@]}"; do as_unit+=("$k=${env[$k]}"); done

cd "$data"
if [ -n "${s[ExecStartPre]:-}" ]; then
  expand "${s[ExecStartPre]}"
  "${as_unit[@]}" "${argv[@]}" </dev/null >"$tmp/journal.txt" 2>&1 ||
    fail "ExecStartPre: $(cat "$tmp/journal.txt")"
fi
printf '%s\n' "0013A200 40B18D57 fridge" "0013A200 40B18D5A tv" "0013A200 40C2117E kettle" \
  | "${as_unit[@]}" sh -c 'cat >tap_list.txt'
expand "${s[ExecStart]}"
[ "${argv[0]}" = /usr/bin/vantor_tap ] || fail "the unit starts ${argv[0]}"
setsid "${as_unit[@]}" "${argv[@]}" </dev/null >>"$tmp/journal.txt" 2>&1 &
app=$!
say "running the unit's start for $seconds s: ${argv[*]}"
sleep "$seconds"
kill -0 "$app" 2>/dev/null || fail "the service ended by itself: $(cat "$tmp/journal.txt")"
# Each tap has answered an energy request when its log has a line.
for _ in $(seq 60); do
  logs=$(find "$data" -maxdepth 1 -name 'tap_*.csv' -size +0 | wc -l)
  [ "$logs" -ge 3 ] && break
  sleep 1
done
kill -TERM "$app"
status=0
wait "$app" || status=$?
app=
[ "$status" = 0 ] || fail "status $status after SIGTERM: $(cat "$tmp/journal.txt")"
grep -q "Bye!" "$tmp/journal.txt" || fail "no Bye!: $(cat "$tmp/journal.txt")"
[ "$logs" -ge 3 ] || fail "$logs of 3 taps logged: $(cat "$tmp/journal.txt")"
readings=$(grep -c "Recieved from Tap" "$tmp/journal.txt" || true)
owner=$(find "$data" -maxdepth 1 -name 'tap_*.csv' ! -user vantor_tap | head -n 1)
[ -z "$owner" ] || fail "$owner is not the service's"
say "$readings readings, 3 tap logs, Bye! and status 0 on SIGTERM"
stop
cd /

# The layer as another program gets it from the package: pkg-config finds it where Debian's
# look, and examples/ builds outside the tree and talks to the installed simulator.
pkg-config --exists xbee || fail "pkg-config finds no xbee after installing ${dev##*/}"
[ "$(pkg-config --modversion xbee)" = "$version" ] || fail "xbee.pc says $(pkg-config --modversion xbee)"
mkdir "$tmp/examples"
make -s -C "$tmp/examples" -f "$root/examples/Makefile" >"$tmp/make.txt" 2>&1 ||
  fail "examples against the installed layer: $(cat "$tmp/make.txt")"
remote=0013A20011223344
/usr/bin/xbee_sim --link "$tmp/xbee0" --remote "$remote:batt=0A3D" >"$tmp/sim.txt" 2>&1 &
sim=$!
await_link "$tmp/xbee0" "$sim" || fail "xbee_sim made no link: $(cat "$tmp/sim.txt")"
timeout 60 "$tmp/examples/remote_sensor" "$tmp/xbee0" "$remote" >"$tmp/example.txt" 2>&1 ||
  fail "remote_sensor against the installed simulator: $(cat "$tmp/example.txt")"
grep -q "supply voltage: 3066 mV" "$tmp/example.txt" || fail "remote_sensor said: $(cat "$tmp/example.txt")"
stop
say "examples built out of the tree against $(pkg-config --libs xbee); remote_sensor ran"

dpkg_ -r vantor-tap libxbee-vantor-dev >"$tmp/dpkg.txt" || fail "dpkg -r: $(cat "$tmp/dpkg.txt")"
for f in /usr/bin/vantor_tap /usr/bin/vantor_tap-setup /usr/bin/xbee_sim "$unit"; do
  [ ! -e "$f" ] || fail "$f is still there after dpkg -r"
done
[ "$(find "$data" -maxdepth 1 -name 'tap_*.csv' | wc -l)" -ge 3 ] || fail "dpkg -r took the data"
[ ! -e /usr/include/xbee ] || fail "/usr/include/xbee is still there after dpkg -r"
dpkg_ --purge vantor-tap libxbee-vantor-dev >"$tmp/dpkg.txt" || fail "dpkg --purge: $(cat "$tmp/dpkg.txt")"
[ -f "$data/tap_list.txt" ] || fail "dpkg --purge took the data"
getent passwd vantor_tap >/dev/null || fail "dpkg --purge took the user that owns the data"
say "removed: the programs and the unit gone, $data and its user kept (purged too); ${SECONDS} s in all"
