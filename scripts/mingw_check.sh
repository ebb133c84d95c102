#!/usr/bin/env bash
# The Windows build, made on this Linux machine: the libraries from Debian's
# source packages (scripts/win_deps.sh, cached per machine), then the
# program and every portable test program with Debian's mingw-w64 GCC
# (cmake/mingw-w64.cmake; static, one file each). It also fails when a
# facility that the Linux platform layer defines has no Windows definition.
#
# Usage: scripts/mingw_check.sh [-j N]
#   VEXMOOR_MINGW_DIR   the build folder (default build-mingw)
#   VEXMOOR_JOBS        parallel jobs when -j is not given (default: nproc)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

jobs="${VEXMOOR_JOBS:-$(nproc)}"
if [ "${1:-}" = "-j" ] && [ -n "${2:-}" ]; then jobs=$2; fi

host=x86_64-w64-mingw32
if ! command -v $host-g++-posix >/dev/null 2>&1; then
  echo "mingw_check: $host-g++-posix is missing (scripts/setup.sh installs g++-mingw-w64-x86-64-posix)" >&2
  exit 1
fi

prefix=$(VEXMOOR_JOBS="$jobs" bash scripts/win_deps.sh | tail -n 1)
work="${VEXMOOR_MINGW_DIR:-$root/build-mingw}"
mkdir -p "$work"
cmake -S . -B "$work" -G Ninja -DCMAKE_BUILD_TYPE=MinSizeRel \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" -DVEXMOOR_WIN_PREFIX="$prefix" \
  -DVEXMOOR_BUILD_BENCH=OFF >"$work/configure.log" 2>&1 ||
  { cat "$work/configure.log" >&2; exit 1; }
cmake --build "$work" -j "$jobs"

# Every facility the Linux side defines is defined on Windows too.
obj="$work/facilities"
rm -rf "$obj"
mkdir -p "$obj/linux"
for f in vexmoor/platform/*.cpp vexmoor/platform/linux/*.cpp; do
  # gui_gtk.cpp needs the GTK headers (the module; gui_loader.cpp defines the facilities).
  [ "$(basename "$f")" = gui_gtk.cpp ] && continue
  g++ -std=c++20 -c -I"$root" "$f" -o "$obj/linux/$(echo "$f" | tr '/' '_').o"
done
facilities() {
  "$1" -C --defined-only "${@:2}" 2>/dev/null | awk '$2 == "T"' | sed 's/^[0-9a-f]* T //' |
    grep '^vexmoor::platform::' | grep -v '(anonymous namespace)' |
    sed 's/long long/long/g; s/\([0-9]\)ll\b/\1l/g' | sort -u
}
facilities nm "$obj"/linux/*.o >"$obj/linux.txt"
facilities $host-nm "$work/libvx_platform.a" >"$obj/windows.txt"
if missing=$(comm -23 "$obj/linux.txt" "$obj/windows.txt") && [ -n "$missing" ]; then
  echo "$missing" | sed 's/^/mingw_check: not defined on Windows: /' >&2
  exit 1
fi
echo "mingw_check: the Windows program and test programs built in $work; the platform layer defines every facility"
