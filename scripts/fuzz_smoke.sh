#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz/, with clang) and runs each one for a
# few seconds from its seed corpus. A crash, a broken expectation, a leak or
# a time-out fails the run; the input that caused it is kept under
# <build>/artifacts/. Longer runs: see "Fuzzing" in README.md.
#
#   scripts/fuzz_smoke.sh                 every target, 5 s each
#   scripts/fuzz_smoke.sh records jwt     only these targets
#
# VEXMOOR_FUZZ_SECONDS sets the time per target, VEXMOOR_FUZZ_BUILD the build
# folder (default build-fuzz), VEXMOOR_JOBS the build parallelism.
set -euo pipefail
cd "$(dirname "$0")/.."
root="$(pwd)"
jobs="${VEXMOOR_JOBS:-$(nproc)}"
seconds="${VEXMOOR_FUZZ_SECONDS:-5}"
build="${VEXMOOR_FUZZ_BUILD:-build-fuzz}"

cmake -S fuzz -B "$build" -G Ninja >/dev/null
cmake --build "$build" -j "$jobs"

if [ $# -gt 0 ]; then
  targets=("$@")
else
  targets=()
  for f in fuzz/*_fuzz.cpp; do
    n="$(basename "$f" .cpp)"
    targets+=("${n%_fuzz}")
  done
fi

mkdir -p "$build/artifacts"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
failed=()
for t in "${targets[@]}"; do
  bin="$build/fuzz_$t"
  mkdir -p "$work/$t"
  args=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=65536
        -print_final_stats=1 -artifact_prefix="$build/artifacts/$t-")
  # New inputs go to the scratch folder (first); the seeds stay as they are.
  dirs=("$work/$t")
  if [ -d "fuzz/corpus/$t" ]; then dirs+=("fuzz/corpus/$t"); fi
  echo "== fuzz_$t for ${seconds}s"
  if ! "$bin" "${args[@]}" "${dirs[@]}" >"$work/$t.log" 2>&1; then
    failed+=("$t")
    tail -n 60 "$work/$t.log"
  else
    grep -E "stat::number_of_executed_units|Done [0-9]+ runs" "$work/$t.log" | tail -n 2 || true
  fi
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz smoke failed: ${failed[*]} (inputs under $root/$build/artifacts/)" >&2
  exit 1
fi
echo "fuzz smoke passed: ${targets[*]}"
