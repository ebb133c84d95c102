#!/usr/bin/env bash
# Configures and builds into build/ (release). Used by run.sh and test.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs="${VEXMOOR_JOBS:-$(nproc)}"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=MinSizeRel "$@" >/dev/null
cmake --build build -j "$jobs"
# The web page into web/dist, which the board serves.
if [ -d web/node_modules ]; then
  (cd web && npm run build --silent >/dev/null)
else
  echo "web/node_modules is missing: run scripts/setup.sh to build the page" >&2
fi
