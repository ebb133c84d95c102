#!/usr/bin/env bash
# Compiles the Windows side with Debian's mingw-w64 so that it cannot rot on
# a Linux machine: every file of vexmoor/platform/windows/ and every portable
# source (all of vexmoor/ but the Linux platform files), syntax and types
# only (-fsyntax-only, C++20, against the Win32 headers). Third-party headers
# come from this machine's /usr/include through a folder that holds only
# them, so no glibc header can stand in for a Windows one.
#
# Usage: scripts/mingw_check.sh [-j N]     (exit status 1 when a file fails)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

jobs=4
if [ "${1:-}" = "-j" ] && [ -n "${2:-}" ]; then jobs=$2; fi

cxx=x86_64-w64-mingw32-g++-posix
if ! command -v "$cxx" >/dev/null 2>&1; then
  echo "mingw_check: $cxx is missing (scripts/setup.sh installs g++-mingw-w64-x86-64-posix)" >&2
  exit 1
fi

work="${VEXMOOR_MINGW_DIR:-$root/build-mingw}"
inc="$work/include"
rm -rf "$inc"
mkdir -p "$inc/openssl"
for h in boost unicode zlib.h zconf.h sqlite3.h sqlite3ext.h pcre2.h; do
  for d in /usr/include /usr/include/x86_64-linux-gnu; do
    if [ -e "$d/$h" ]; then
      ln -s "$d/$h" "$inc/$h"
      break
    fi
  done
done
# OpenSSL's headers are split between the common and the multiarch folder.
for d in /usr/include/openssl /usr/include/x86_64-linux-gnu/openssl; do
  [ -d "$d" ] || continue
  for f in "$d"/*; do ln -sf "$f" "$inc/openssl/$(basename "$f")"; done
done

flags=(-std=c++20 -fsyntax-only -Wall -Wextra -Wno-unused-parameter -Wno-missing-field-initializers
       -D_WIN32_WINNT=0x0A00 -DWIN32_LEAN_AND_MEAN -DNOMINMAX -DUNICODE -D_UNICODE
       -DBOOST_ASIO_NO_DEPRECATED -DBOOST_ASIO_HAS_CO_AWAIT
       -DBOOST_ASIO_SEPARATE_COMPILATION -DBOOST_BEAST_SEPARATE_COMPILATION
       "-DVEXMOOR_SOURCE_DIR=\"$root\"" -DVEXMOOR_PACKAGED=0
       -I"$root" -I"$inc")

mapfile -t files < <(find vexmoor -name '*.cpp' \
  ! -path 'vexmoor/platform/linux/*' ! -name '*_linux.cpp' | sort)

log="$work/log"
rm -rf "$log"
mkdir -p "$log"
export cxx log
check_one() {
  local f=$1 out
  out="$log/$(echo "$f" | tr '/' '_').txt"
  if "$cxx" "${@:2}" "$f" >"$out" 2>&1; then
    rm -f "$out"
  else
    echo "FAILED: $f"
  fi
}
export -f check_one

printf '%s\n' "${files[@]}" | xargs -P "$jobs" -I{} bash -c 'check_one "$@"' _ {} "${flags[@]}" \
  | sort >"$work/failed.txt" || true

total=${#files[@]}

# The platform layer built for real and linked into a DLL (an undefined
# symbol fails the link), and every facility the Linux side defines defined
# on Windows too.
obj="$work/obj"
rm -rf "$obj"
mkdir -p "$obj/win" "$obj/linux"
link_ok=1
for f in vexmoor/platform/*.cpp vexmoor/platform/windows/*.cpp; do
  o="$obj/win/$(echo "$f" | tr '/' '_').o"
  # The window and tray files are never run here: a warning there fails too.
  strict=()
  case "$f" in */windows/window*.cpp | */windows/tray*.cpp) strict=(-Werror) ;; esac
  "$cxx" "${flags[@]/-fsyntax-only/-c}" "${strict[@]}" "$f" -o "$o" >>"$log/platform_objects.txt" 2>&1 ||
    { echo "FAILED: $f (object)" >>"$work/failed.txt"; link_ok=0; }
done
if [ "$link_ok" -eq 1 ]; then
  "$cxx" -shared -o "$obj/vx_platform.dll" -Wl,--whole-archive "$obj"/win/*.o -Wl,--no-whole-archive \
    -static -lpsapi -lshell32 -luser32 -ladvapi32 -lws2_32 -lole32 -lgdi32 -lwindowscodecs -lcrypt32 -luuid >"$log/platform_link.txt" 2>&1 ||
    echo "FAILED: the platform layer does not link for Windows" >>"$work/failed.txt"
  for f in vexmoor/platform/*.cpp vexmoor/platform/linux/*.cpp; do
    # gui_gtk.cpp needs the GTK headers (the module; gui_loader.cpp defines the facilities).
    [ "$(basename "$f")" = gui_gtk.cpp ] && continue
    g++ -std=c++20 -c -I"$root" "$f" -o "$obj/linux/$(echo "$f" | tr '/' '_').o"
  done
  facilities() {
    "$1" -C --defined-only "${@:2}" | awk '$2 == "T"' | sed 's/^[0-9a-f]* T //' |
      grep '^vexmoor::platform::' | grep -v '(anonymous namespace)' |
      sed 's/long long/long/g; s/\([0-9]\)ll\b/\1l/g' | sort -u
  }
  facilities nm "$obj"/linux/*.o >"$obj/linux.txt"
  facilities x86_64-w64-mingw32-nm "$obj"/win/*.o >"$obj/windows.txt"
  if missing=$(comm -23 "$obj/linux.txt" "$obj/windows.txt") && [ -n "$missing" ]; then
    echo "$missing" | sed 's/^/FAILED: not defined on Windows: /' >>"$work/failed.txt"
  fi
fi

failed=$(wc -l <"$work/failed.txt")
if [ "$failed" -ne 0 ]; then
  cat "$work/failed.txt"
  for f in "$log"/*.txt; do
    [ -s "$f" ] || continue
    echo "---- $(basename "$f" .txt)"
    grep -m 8 -E 'error|Error' "$f" || head -n 8 "$f"
  done
  echo "mingw_check: $failed of $total files failed (full output in $log)" >&2
  exit 1
fi
echo "mingw_check: $total files compile for Windows; the platform layer links and defines every facility"
