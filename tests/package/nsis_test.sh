#!/usr/bin/env bash
# The Windows installer under Wine, in a Wine prefix of its own: a silent
# install (/S) puts the program, its page, icons and configuration, the
# Start menu entry and the uninstall entry in place; the installed program
# serves its page on a loopback port; a silent uninstall leaves nothing of
# them behind.
#
#   tests/package/nsis_test.sh [Vexmoor-Setup-<version>.exe]
#       (default: the newest in build-mingw-pkg/, from scripts/win_installer.sh)
#
# Exits 77 (skipped) without Wine or without an installer.
set -euo pipefail
cd "$(dirname "$0")/../.."

skip() { echo "nsis_test: skipped: $*"; exit 77; }
fail() { echo "nsis_test: FAILED: $*" >&2; exit 1; }

command -v wine >/dev/null || skip "no wine"
setup="${1:-$(ls -t build-mingw-pkg/Vexmoor-Setup-*.exe 2>/dev/null | head -n 1 || true)}"
[ -n "$setup" ] && [ -f "$setup" ] || skip "no installer (scripts/win_installer.sh builds one)"
setup=$(realpath "$setup")

work=$(mktemp -d)
export WINEPREFIX="$work/wine" WINEDEBUG=-all WINEARCH=win64 WINEDLLOVERRIDES="mscoree,mshtml="
cleanup() {
  wineserver -k >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
wineboot -i >/dev/null 2>&1 || true
wineserver -w

# A Windows folder variable as a path here.
winvar() { winepath -u "$(wine cmd /c echo "%$1%" 2>/dev/null | tr -d '\r')" 2>/dev/null; }
key='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\Vexmoor'

# No administrator: the installer asks for the user's level only.
wine "$setup" /S
wineserver -w
inst="$(winvar LOCALAPPDATA)/Programs/Vexmoor"
entry="$(winvar APPDATA)/Microsoft/Windows/Start Menu/Programs/Vexmoor.lnk"
for f in vexmoor.exe config.json vexmoor.ico Uninstall.exe web/dist/index.html packaging/icons/tray.png; do
  [ -f "$inst/$f" ] || fail "missing $inst/$f"
done
[ -f "$entry" ] || fail "no Start menu entry at $entry"
grep -q '"VEXMOOR_CLOUD_URL"' "$inst/config.json" || fail "config.json has no cloud address"
wine reg query "$key" /v UninstallString 2>/dev/null | tr -d '\r' | grep -q 'Uninstall.exe' ||
  fail "no uninstall entry in $key"

# The installed program, serving only, on a free loopback port.
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
data="$work/data"
mkdir -p "$data"
VEXMOOR_DATA_DIR="Z:$(echo "$data" | tr '/' '\\')" wine "$inst/vexmoor.exe" --no-window --port "$port" \
  >"$work/out.log" 2>&1 &
pid=$!
ok=""
for _ in $(seq 1 600); do
  if body=$(curl -fsS --max-time 1 "http://127.0.0.1:$port/" 2>/dev/null); then ok=1; break; fi
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
[ -n "$ok" ] || { cat "$work/out.log" "$data/desktop.log" 2>/dev/null >&2; fail "the installed program did not serve on $port"; }
[ "$body" = "$(cat "$inst/web/dist/index.html")" ] || fail "GET / is not the installed board page"
wineserver -k
wait "$pid" 2>/dev/null || true

wine "$inst/Uninstall.exe" /S
wineserver -w
[ ! -e "$inst" ] || fail "left behind: $(find "$inst" | head -n 5)"
[ ! -e "$entry" ] || fail "the Start menu entry is left behind"
if wine reg query "$key" >/dev/null 2>&1; then fail "the uninstall entry is left behind"; fi
[ -d "$data" ] || fail "the board's data was removed"
echo "nsis_test: installed, served on $port, uninstalled"
