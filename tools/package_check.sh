#!/usr/bin/env bash
# The Debian package as a site gets it: built from a build tree, installed with dpkg, the
# installed unit's start run as systemd would run it (its user and groups, its working
# directory, no terminal) against the simulator for a minute, then removed and purged, with the
# data directory kept.  Installing takes root: without it the package is only built.  A machine
# that has the package or /var/lib/vantor_tap of its own is left alone.  A cross-built tree's
# package is built and looked at only.
#   tools/package_check.sh [build-dir]   (default build/; VANTOR_CHECK_SECONDS, default 60)
set -euo pipefail
cd "$(dirname "$0")/.."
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

rm -f "$build"/package/vantor-tap_*.deb
(cd "$build" && cpack >"$build/package/cpack.txt" 2>&1) || fail "cpack: $(tail -n 20 "$build/package/cpack.txt")"
deb=$(ls "$build"/package/vantor-tap_*.deb)
say "built ${deb#"$build"/}: Depends: $(dpkg-deb -f "$deb" Depends)"

arch=$(dpkg-deb -f "$deb" Architecture)
if [ "$arch" != "$(dpkg --print-architecture)" ]; then
  # A cross-built tree: its package is for the board, so it is looked at, not installed.
  dpkg-deb -x "$deb" "$build/package/contents"
  say "$arch: $(file -b "$build/package/contents/usr/bin/vantor_tap" | cut -d, -f1-2)"
  rm -rf "$build/package/contents"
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
  if dpkg-query -W vantor-tap >/dev/null 2>&1; then dpkg_ --purge vantor-tap >/dev/null; fi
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
if installed || [ -e "$data" ] || [ -e /usr/bin/vantor_tap ]; then
  say "this machine has vantor_tap installed or $data: install, run and removal skipped"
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

dpkg_ -i "$deb" >"$tmp/dpkg.txt" || fail "dpkg -i: $(cat "$tmp/dpkg.txt")"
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

dpkg_ -r vantor-tap >"$tmp/dpkg.txt" || fail "dpkg -r: $(cat "$tmp/dpkg.txt")"
for f in /usr/bin/vantor_tap /usr/bin/vantor_tap-setup /usr/bin/xbee_sim "$unit"; do
  [ ! -e "$f" ] || fail "$f is still there after dpkg -r"
done
[ "$(find "$data" -maxdepth 1 -name 'tap_*.csv' | wc -l)" -ge 3 ] || fail "dpkg -r took the data"
dpkg_ --purge vantor-tap >"$tmp/dpkg.txt" || fail "dpkg --purge: $(cat "$tmp/dpkg.txt")"
[ -f "$data/tap_list.txt" ] || fail "dpkg --purge took the data"
getent passwd vantor_tap >/dev/null || fail "dpkg --purge took the user that owns the data"
say "removed: the programs and the unit gone, $data and its user kept (purged too); ${SECONDS} s in all"
