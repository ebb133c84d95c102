#!/usr/bin/env bash
# Builds the test programs under AddressSanitizer with UndefinedBehaviorSanitizer
# and runs the whole suite, then builds the suites that exercise threads under
# ThreadSanitizer and runs those. Benchmarks are not built.
#
#   scripts/sanitize.sh            both runs
#   scripts/sanitize.sh asan       only the AddressSanitizer run
#   scripts/sanitize.sh tsan       only the ThreadSanitizer run
#
# VEXMOOR_JOBS limits build and test parallelism; VEXMOOR_SANITIZE_PREFIX names
# the build folders (default "build": build-asan and build-tsan).
set -euo pipefail
cd "$(dirname "$0")/.."
root="$(pwd)"
jobs="${VEXMOOR_JOBS:-$(nproc)}"
prefix="${VEXMOOR_SANITIZE_PREFIX:-build}"
what="${1:-all}"

# The suites whose code runs on more than one thread: the event loop with its
# worker pool, the server, the database mutex, the runtime's hand-offs.
TSAN_PROGRAMS=(tests_http tests_net tests_store tests_runtime tests_api tests_auth tests_billing tests_terminal)

# -O1 and line-only debug information keep the build affordable while the
# reports still name file and line; -gz compresses that information, which
# halves the objects' size on disk. The window code is linked in rather than
# opened as its module: LeakSanitizer (GCC 12) crashes at exit scanning the
# thread-local storage of libraries opened with dlopen.
configure() {
  local dir="$1" flags="$2" link="${3:-}"
  cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=None \
    -DCMAKE_CXX_FLAGS="-O1 -g1 -gz -fno-omit-frame-pointer $flags" \
    -DCMAKE_EXE_LINKER_FLAGS="-gz $flags $link" \
    -DVEXMOOR_BUILD_BENCH=OFF -DVEXMOOR_BUILD_TESTS=ON -DVEXMOOR_GUI_MODULE=OFF >/dev/null
}

run_ctest() {
  local dir="$1"
  shift
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 900 -LE serial "$@"
}

# Suites named *Serial measure real load; under a sanitizer they are slower,
# so they run after the rest, one at a time.
run_serial() {
  ctest --test-dir "$1" --output-on-failure -j 1 --timeout 900 -L serial
}

asan() {
  local dir="$prefix-asan"
  # Position-dependent code: a PIE under these sanitizers carries a quarter of
  # its size in dynamic relocations of the checks' metadata.
  configure "$dir" "-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-pie" "-no-pie"
  cmake --build "$dir" -j "$jobs"
  export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1:detect_stack_use_after_return=1:check_initialization_order=1"
  export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
  export LSAN_OPTIONS="suppressions=$root/scripts/sanitize/lsan.supp:print_suppressions=0"
  run_ctest "$dir"
  run_serial "$dir"
}

tsan() {
  local dir="$prefix-tsan"
  configure "$dir" "-fsanitize=thread"
  cmake --build "$dir" -j "$jobs" --target vexmoor "${TSAN_PROGRAMS[@]}"
  export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$root/scripts/sanitize/tsan.supp:print_suppressions=0"
  # Programs left unbuilt show up as *_NOT_BUILT entries; they are not run.
  # Nor are the *Serial suites: they judge the machine's real load, which
  # ThreadSanitizer's slowdown of the board itself distorts (they run under
  # AddressSanitizer above).
  run_ctest "$dir" -E '_NOT_BUILT$|Serial\.'
}

# A CI clone is thrown away after its run, so there each tree goes once it has
# passed: the disk then holds one sanitizer tree at a time.
free_in_ci() {
  if [ -n "${CI:-}" ]; then rm -rf "$1"; fi
}

case "$what" in
  asan) asan ;;
  tsan) tsan ;;
  all) asan; free_in_ci "$prefix-asan"; tsan; free_in_ci "$prefix-tsan" ;;
  *) echo "usage: $0 [asan|tsan|all]" >&2; exit 2 ;;
esac
