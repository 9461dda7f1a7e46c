#!/usr/bin/env bash
# Installs what is needed, builds the helper, the signer and the tests, and runs every test. Each
# script builds in a folder of its own, so a plain `cmake -B build` with any generator stays apart.
#   scripts/test.sh             the normal tree (build-test/)
#   scripts/test.sh --sanitize  a tree built with AddressSanitizer and UndefinedBehaviorSanitizer (build-sanitize/)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

case "${1:-}" in
  "") build="$root/build-test"; options=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DZORVAT_WERROR=ON) ;;
  --sanitize)
    build="$root/build-sanitize"; options=(-DCMAKE_BUILD_TYPE=Debug -DZORVAT_WERROR=ON -DZORVAT_SANITIZE=ON -DCMAKE_CXX_FLAGS=-O1)
    export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1
    export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
    export LSAN_OPTIONS="suppressions=$root/tests/sanitizer/lsan.supp:print_suppressions=0"
    ;;
  *) echo "usage: $0 [--sanitize]" >&2; exit 2 ;;
esac

bash "$root/scripts/install-deps.sh"
cmake -S "$root" -B "$build" -G Ninja "${options[@]}"
cmake --build "$build"
cd "$build"
ctest --output-on-failure -j "$(nproc)"
