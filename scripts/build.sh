#!/usr/bin/env bash
# Configures and builds into build/ (release). Used by run.sh and test.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs="${VEXMOOR_JOBS:-$(nproc)}"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release "$@" >/dev/null
cmake --build build -j "$jobs"
