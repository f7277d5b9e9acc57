#!/usr/bin/env bash
# The format check over every C++ file, then clang-tidy over the product code (the layer, the
# monitor, the pages), with the checks of .clang-tidy as errors.  The compiler warnings of the
# strict build are the compiler's to give, not clang's.
#   tools/lint.sh [build-dir]   (the build directory's compile_commands.json; default build/)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
jobs=$(nproc 2>/dev/null || echo 2)

git ls-files '*.cpp' '*.h' | xargs clang-format --dry-run --Werror
echo "lint: format clean"

[ -f "$build/compile_commands.json" ] || { echo "lint: no $build/compile_commands.json" >&2; exit 1; }
# The hooks of the build without MQTT are not in this build's compile commands.
git ls-files 'xbee/*.cpp' 'app/*.cpp' 'pages/*.cpp' | grep -v '^app/mqtt_off\.cpp$' \
  | xargs -P "$jobs" -n 4 clang-tidy -p "$build" --quiet --warnings-as-errors='*' \
       --extra-arg=-Wno-conversion --extra-arg=-Wno-shadow 2>/dev/null
echo "lint: clang-tidy clean"
