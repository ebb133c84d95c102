#!/usr/bin/env bash
# Installs the dependencies, builds, and starts the board on 127.0.0.1
# (port 8765 or the next free one). Extra arguments go to the program.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh
exec ./build/vexmoor "$@"
