#!/usr/bin/env bash
# The Windows stage of the test suite: the Windows program and its test
# programs built here (scripts/mingw_check.sh), the test programs run under
# Wine (scripts/wine_test.sh), then the real vexmoor.exe under Wine, signed
# in (tests_app's WindowsProgramUnderWineSerial, from the Linux build), and
# the installer built and tested under Wine (tests/package/nsis_test.sh).
#
# Usage: scripts/windows_test.sh [LINUX_BUILD]   (default build)
set -euo pipefail
cd "$(dirname "$0")/.."
linux_build="${1:-build}"
start=$(date +%s)
bash scripts/mingw_check.sh
bash scripts/wine_test.sh build-mingw
VEXMOOR_WIN_EXE=build-mingw/vexmoor.exe "$linux_build/tests/tests_app" \
  --gtest_filter='WindowsProgramUnderWine*'
# The installer (the packaged program, a loopback cloud address that
# answers nothing), installed, run and removed under Wine.
VEXMOOR_CLOUD_URL="${VEXMOOR_TEST_CLOUD_URL:-http://127.0.0.1:9}" bash scripts/win_installer.sh >/dev/null
bash tests/package/nsis_test.sh
echo "windows_test: the Windows stage took $(( $(date +%s) - start )) s"
