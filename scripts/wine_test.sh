#!/usr/bin/env bash
# Runs the Windows test programs of a mingw build under Wine, each run in a
# Wine prefix of its own: every program at once (its *Serial suites left
# out), then the *Serial suites one program at a time. Tests that cannot
# pass under Wine for Wine's reason are in tests/wine_skips.txt, each with
# that reason; they are left out and counted as skipped.
#
# Usage: scripts/wine_test.sh [BUILD]     (default build-mingw)
#   VEXMOOR_JOBS   programs run at once (default: nproc)
# Prints "wine: N passed, N failed, N skipped"; exit status 1 on a failure.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build="${1:-build-mingw}"
jobs="${VEXMOOR_JOBS:-$(nproc)}"
command -v wine >/dev/null || { echo "wine_test: wine is missing (scripts/setup.sh)" >&2; exit 1; }
mapfile -t programs < <(ls "$build"/tests/tests_*.exe 2>/dev/null)
[ ${#programs[@]} -gt 0 ] || { echo "wine_test: no test programs in $build/tests" >&2; exit 1; }

WINEPREFIX=$(mktemp -d /tmp/vexmoor-wine.XXXXXX)
export WINEPREFIX WINEDEBUG=-all WINEARCH=win64
# No Mono or Gecko: nothing here needs them, and their installers would
# look for a download.
export WINEDLLOVERRIDES="mscoree,mshtml="
logs="$WINEPREFIX.logs"
mkdir -p "$logs"
cleanup() {
  wineserver -k >/dev/null 2>&1 || true
  rm -rf "$WINEPREFIX" "$logs"
}
trap cleanup EXIT
# One server for the whole run, kept until the end.
wineserver -p
wineboot -i >/dev/null 2>&1 || true

# The listed tests as one negative filter.
entries=$(grep -v '^\s*#' tests/wine_skips.txt | awk 'NF' || true)
skips=$(printf '%s\n' "$entries" | awk 'NF {print $1}' | paste -sd: -)
listed=$(printf '%s\n' "$entries" | awk 'NF' | wc -l)

run() {  # run PROGRAM FILTER TAG
  local exe=$1 filter=$2 tag=$3 out
  out="$logs/$(basename "$exe" .exe).$tag.log"
  # (Wine's console ends lines with CR LF.)
  timeout 900 wine "$exe" --gtest_filter="$filter" 2>&1 | tr -d '\r' >"$out" || true
}
export -f run
export logs

printf '%s\n' "${programs[@]}" |
  xargs -P "$jobs" -I{} bash -c 'run "$1" "$2" parallel' _ {} "*-*Serial.*${skips:+:$skips}"
for exe in "${programs[@]}"; do run "$exe" "*Serial.*${skips:+-$skips}" serial; done

passed=0 failed=0 skipped=0
for log in "$logs"/*.log; do
  name=$(basename "$log" .log)
  p=$(sed -n 's/^\[  PASSED  \] \([0-9]*\) tests\?\..*/\1/p' "$log" | tail -n 1)
  f=$(sed -n 's/^\[  FAILED  \] \([0-9]*\) tests\?, listed below:/\1/p' "$log" | tail -n 1)
  s=$(sed -n 's/^\[  SKIPPED \] \([0-9]*\) tests\?, listed below:/\1/p' "$log" | tail -n 1)
  if [ -z "$p" ]; then
    # No summary: the program crashed, hung or matched no test.
    if grep -q '^\[==========\] 0 tests from 0 test suites ran' "$log"; then continue; fi
    echo "---- $name ended without a summary:"
    tail -n 30 "$log"
    failed=$((failed + 1))
    continue
  fi
  passed=$((passed + p))
  skipped=$((skipped + ${s:-0}))
  if [ -n "$f" ] && [ "$f" -gt 0 ]; then
    failed=$((failed + f))
    echo "---- $name:"
    grep -E '^\[  FAILED  \] [A-Za-z]' "$log" | sort -u
    grep -B2 -A8 'Failure$' "$log" | head -n 60
  fi
done
skipped=$((skipped + listed))
echo "wine: $passed passed, $failed failed, $skipped skipped"
[ "$failed" -eq 0 ]
