#!/usr/bin/env bash
# Installs what the tests need, then builds and runs every test twice: in a
# normal build and under AddressSanitizer + UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-test-deps.sh

# Real-toolchain and Wine tests must run here, not skip.
export KOLVANT_REQUIRE_TOOLS=1
jobs=$(nproc 2>/dev/null || echo 2)

for preset in default asan; do
  cmake --preset "$preset"
  cmake --build --preset "$preset" -j "$jobs"
  ctest --preset "$preset" -j "$jobs"
done

# The Windows builds (mingw-w64, 64 and 32 bit) run the process-level tests
# under Wine.
scripts/windows-tests.sh build/default/tests/kolvant_tests

# Each libFuzzer target (image, .MAP, .RMAP, whole run) for a bounded time;
# any finding fails the run.
scripts/fuzz.sh 60
