#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for the given seconds (default 20) on a
# copy of its seed corpus, after replaying every saved regression input.  Targets run two at a
# time (FUZZ_JOBS, at most the number of cores).  Fails on any finding; the input that caused it
# is left under build-fuzz/work/<target>/.
#   tools/fuzz.sh [seconds-per-target]
#   tools/fuzz.sh build                  only build the targets
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
seconds=${1:-20}
build="$root/build-fuzz"
jobs=$(nproc 2>/dev/null || echo 2)

CC=clang CXX=clang++ cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVANTOR_FUZZ=ON -DVANTOR_TESTS=OFF >/dev/null
cmake --build "$build" -j "$jobs" --target fuzz_all
[ "$seconds" != build ] || exit 0

work="$build/work"
rm -rf "$work"
# The targets write files for every input: a memory file system keeps that cheap.
if [ -d /dev/shm ] && [ -w /dev/shm ]; then export TMPDIR=/dev/shm; else
  mkdir -p "$work/tmp"
  export TMPDIR="$work/tmp"
fi
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}

fuzz_jobs=${FUZZ_JOBS:-2}
[ "$fuzz_jobs" -le "$jobs" ] || fuzz_jobs=$jobs

# One target: regression inputs first, then the timed run.  Its lines go to $dir/report.
run_target() {
  local exe=$1 name dir
  name=$(basename "$exe")
  dir="$work/$name"
  mkdir -p "$dir/corpus"
  if [ -d "$root/fuzz/corpus/$name" ]; then cp "$root"/fuzz/corpus/"$name"/* "$dir/corpus/"; fi
  {
    local regressions=("$root"/fuzz/regressions/"$name"/*)
    if [ -e "${regressions[0]}" ]; then
      echo "== $name: replaying ${#regressions[@]} regression input(s)"
      if ! "$exe" -close_fd_mask=3 "${regressions[@]}" >"$dir/regressions.log" 2>&1; then
        tail -n 40 "$dir/regressions.log"
        echo "FAILED $name (regression)"
        return
      fi
    fi
    echo "== $name: ${seconds}s"
    if ! "$exe" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -close_fd_mask=3 \
        -print_final_stats=1 -artifact_prefix="$dir/" "$dir/corpus" >"$dir/run.log" 2>&1; then
      tail -n 60 "$dir/run.log"
      echo "FAILED $name"
      return
    fi
    grep -E "stat::number_of_executed_units|stat::new_units_added" "$dir/run.log" | sed 's/^/   /' || true
    grep -E "^#[0-9]+.*DONE" "$dir/run.log" | sed -E 's/.*(cov: [0-9]+ ft: [0-9]+).*/   \1/' || true
  } >"$dir/report" 2>&1
}

targets=()
for exe in "$build"/fuzz/*_fuzz; do [ -x "$exe" ] && targets+=("$exe"); done
for ((i = 0; i < ${#targets[@]}; i += fuzz_jobs)); do
  for exe in "${targets[@]:i:fuzz_jobs}"; do run_target "$exe" & done
  wait
done

failed=()
for exe in "${targets[@]}"; do
  name=$(basename "$exe")
  cat "$work/$name/report"
  grep -q "^FAILED" "$work/$name/report" && failed+=("$name")
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzzing found problems in: ${failed[*]} (inputs in $work/<target>/)"
  exit 1
fi
echo "fuzzing: no findings"
