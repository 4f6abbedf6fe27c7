#!/usr/bin/env bash
# Sets up the machine, checks the source layout, builds and runs every test:
# the Linux suite, the same suite under AddressSanitizer and
# UndefinedBehaviorSanitizer, the tests
# labelled tsan under ThreadSanitizer, and the Windows build's suite under Wine.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

bash scripts/setup.sh
bash scripts/build-deps.sh

step() { printf '\n==== %s\n' "$*"; }

step "Source layout (.clang-format)"
bash scripts/format.sh --check

step "Linux build"
cmake --preset linux >/dev/null
cmake --build --preset linux
step "Linux tests"
ctest --preset linux

step "Linux build with ASan and UBSan"
cmake --preset linux-asan >/dev/null
cmake --build --preset linux-asan
step "Linux tests with ASan and UBSan"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest --preset linux-asan

step "Linux build with ThreadSanitizer (the threading and end-to-end tests)"
cmake --preset linux-tsan >/dev/null
cmake --build --preset linux-tsan --target nalfor_tsan_tests
step "Threading and end-to-end tests with ThreadSanitizer"
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$PWD/scripts/tsan-suppressions.txt" \
  ctest --preset linux-tsan -L tsan

step "Fuzz targets, briefly"
# 15 s each; skipped where clang's fuzzer runtime is missing.
NALFOR_FUZZ_OPTIONAL=1 bash scripts/fuzz.sh 15

step "Windows build"
cmake --preset windows >/dev/null
cmake --build --preset windows
step "Windows tests under Wine"
(
  source scripts/wine-env.sh
  trap wine_cleanup EXIT
  xvfb_ensure
  wine_prefix_ready
  wineserver_persist
  # Now and then Wine fails to start a test program at all (it ends within
  # 0.1 s, before printing anything), or a window test loses the desktop's
  # focus to a neighbour. What failed runs once more, alone; a test that fails
  # again fails the stage, and the first run's failures stay in the log above.
  if ! ctest --preset windows; then
    echo "Running the failed Windows tests once more, one at a time:"
    ctest --preset windows --rerun-failed --parallel 1 --no-tests=error
  fi
)
