#!/usr/bin/env bash
# Installs the dependencies, builds, and runs the whole test suite.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
jobs="${VEXMOOR_JOBS:-$(nproc)}"
bash scripts/build.sh
# The packaged program and its Debian package, for the window and package
# tests (a loopback cloud address that answers nothing: no test needs one).
VEXMOOR_JOBS="$jobs" VEXMOOR_CLOUD_URL="${VEXMOOR_TEST_CLOUD_URL:-http://127.0.0.1:9}" bash scripts/package.sh build-pkg >/dev/null
cd build
# The parallel suites, then the "serial" ones in a pass of their own, one at a
# time: they load the machine or judge its timing, so nothing runs beside them.
ctest --output-on-failure -j "$jobs" --timeout 600 -LE serial
ctest --output-on-failure -j 1 --timeout 600 -L serial
cd ..
# The page in headless Chromium against the board and the Auth emulator.
VEXMOOR_BIN=build/vexmoor VX_WEB_ARTIFACTS=build/web-artifacts node tests/web/e2e.mjs
# Every fuzz target for a few seconds (longer runs: README "Fuzzing").
bash scripts/fuzz_smoke.sh
# The Windows program and its tests, built here and run under Wine.
VEXMOOR_JOBS="$jobs" bash scripts/windows_test.sh build
