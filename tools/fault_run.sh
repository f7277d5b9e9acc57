#!/usr/bin/env bash
# The long fault run: the tap monitor polls 8 simulated taps over a line on which about one
# frame in ten from the module is damaged, back to back with no quiet after damage, for SECONDS
# (default 600) in each mix at once: every kind together (bad checksum, stray bytes holding
# frame delimiters, an oversized frame, one flipped bit, a frame cut short), then stray bytes,
# flipped bits and cut frames alone.  Then every summation the simulator sent intact must be in
# the tap logs exactly once, but those swallowed by a damaged frame's window that happened to
# hold together (no receiver can tell it from a frame; the simulator counts both).  Prints the
# counts of each run; exits non-zero when a run fails.
#   tools/fault_run.sh [SECONDS]      VANTOR_BUILD: build directory (default ./build)
#                                     FAULT_RUN_DAMAGE: share of frames damaged (default 0.1)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${VANTOR_BUILD:-$root/build}
seconds=${1:-600}
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$build" -j "$(nproc 2>/dev/null || echo 2)" \
  --target vantor_tap xbee_sim fault_damaged_line_test >/dev/null
test=$build/tests/fault_damaged_line_test
scratch=$(mktemp -d "${TMPDIR:-/tmp}/fault_run_XXXXXX")
trap 'rm -rf "$scratch"' EXIT

echo "fault run: $seconds s per mix, 8 taps, ${FAULT_RUN_DAMAGE:-0.1} of the frames damaged," \
  "started $(date '+%F %T')"
pids=()
for mix in EveryKind StrayDelimiters BitFlips CutShort CutInsideTheValue EveryKindEscaped; do
  FAULT_RUN_SECONDS=$seconds FAULT_RUN_TAPS=8 "$test" --gtest_filter="*/$mix" \
    >"$scratch/$mix.out" 2>&1 &
  pids+=($!)
done
status=0
for i in "${!pids[@]}"; do wait "${pids[$i]}" || status=1; done
for mix in EveryKind StrayDelimiters BitFlips CutShort CutInsideTheValue EveryKindEscaped; do
  grep -E "^$mix: " "$scratch/$mix.out" || true
  if grep -q "^\[  PASSED  \] 1 test" "$scratch/$mix.out"; then
    echo "$mix: passed"
  else
    echo "$mix: FAILED"
    grep -v '^$' "$scratch/$mix.out" | tail -40
  fi
done
echo "fault run: ended $(date '+%F %T')"
exit $status
