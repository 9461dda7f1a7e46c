#!/usr/bin/env bash
# Builds the libFuzzer targets with clang-19 and runs each for a bounded time.
#   scripts/fuzz.sh [seconds per target, default 45]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-45}
build="$root/build-fuzz"

bash "$root/scripts/install-deps.sh"
cmake -S "$root" -B "$build" -G Ninja -DZORVAT_FUZZ=ON -DZORVAT_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19
cmake --build "$build"

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
for fuzzer in "$build"/fuzz/*_fuzz; do
  name=$(basename "$fuzzer")
  corpus="$build/corpus/$name"
  mkdir -p "$corpus"
  seeds=()
  [ -d "$root/fuzz/seeds/$name" ] && seeds=("$root/fuzz/seeds/$name")
  echo "== $name for ${seconds}s"
  "$fuzzer" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    "$corpus" "${seeds[@]}" 2>&1 | tail -n 12
  test "${PIPESTATUS[0]}" -eq 0
done
echo "fuzzing: all targets ran clean"
