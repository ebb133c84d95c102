#!/usr/bin/env bash
# Installs the dependencies, builds, and runs the whole test suite.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh
jobs="${VEXMOOR_JOBS:-$(nproc)}"
cd build
ctest --output-on-failure -j "$jobs" --timeout 600
