#!/usr/bin/env bash
# Wall time of a clean build of everything (programs, tests, benchmarks) in a
# build folder of its own, then of the rebuild after touching
# vexmoor/base/models.hpp. Usage: bash bench/build_time.sh [jobs]
# (default: all cores). Run it on an otherwise idle machine.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs="${1:-$(nproc)}"
dir="$(mktemp -d /tmp/vx-build-time.XXXXXX)"
trap 'rm -rf "$dir"' EXIT
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=MinSizeRel >/dev/null
t0=$(date +%s.%N)
ninja -C "$dir" -j "$jobs" >/dev/null
t1=$(date +%s.%N)
touch vexmoor/base/models.hpp
t2=$(date +%s.%N)
ninja -C "$dir" -j "$jobs" >/dev/null
t3=$(date +%s.%N)
units=$(ninja -C "$dir" -t deps | awk '/^[^ ]/{o=$1} /base\/models\.hpp/{print o}' | sort -u | wc -l)
awk -v a="$t0" -v b="$t1" -v j="$jobs" 'BEGIN { printf "clean build:       %6.1f s (-j%s)\n", b - a, j }'
awk -v a="$t2" -v b="$t3" -v u="$units" 'BEGIN { printf "touch models.hpp:  %6.1f s (%s units depend on it)\n", b - a, u }'
