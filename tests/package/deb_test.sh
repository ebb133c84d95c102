#!/usr/bin/env bash
# Installs the Debian package on this machine, checks its files, starts the
# installed program serve-only on a loopback port and reads the board from
# it, then removes the package again.
#
#   tests/package/deb_test.sh [package.deb]     (default: build-pkg/vexmoor_*.deb)
#
# Needs root and apt-get; exits 77 (skipped) without them or without a
# package (scripts/package.sh builds one).
set -euo pipefail
cd "$(dirname "$0")/../.."

skip() { echo "deb_test: skipped: $*"; exit 77; }
fail() { echo "deb_test: FAILED: $*" >&2; exit 1; }

[ "$(id -u)" -eq 0 ] || skip "needs root to install a package"
command -v apt-get >/dev/null || skip "no apt-get"
deb="${1:-}"
if [ -z "$deb" ]; then
  deb=$(ls -t build-pkg/vexmoor_*.deb 2>/dev/null | head -n 1 || true)
fi
[ -n "$deb" ] && [ -f "$deb" ] || skip "no package (VEXMOOR_CLOUD_URL=... scripts/package.sh builds one)"
deb=$(realpath "$deb")
if dpkg-query -W -f='${Status}' vexmoor 2>/dev/null | grep -q "install ok installed"; then
  skip "vexmoor is installed already; not touching that install"
fi

work=$(mktemp -d)
pid=""
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null || true
  DEBIAN_FRONTEND=noninteractive apt-get remove -y -q --purge vexmoor >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

# The declared dependencies: everything the program links is among them.
fields=$(dpkg-deb -f "$deb" Package Depends)
echo "$fields" | grep -q "^Package: vexmoor$" || fail "package name: $fields"
for dep in libwebkit2gtk-4.1-0 libayatana-appindicator3-1 libsqlite3-0 libssl3; do
  echo "$fields" | grep -q "$dep" || fail "dependency $dep not declared: $fields"
done

DEBIAN_FRONTEND=noninteractive apt-get install -y -q "$deb" >"$work/apt.log" 2>&1 ||
  { cat "$work/apt.log" >&2; fail "apt-get install"; }

for f in /usr/bin/vexmoor /usr/lib/vexmoor/vexmoor /usr/lib/vexmoor/vexmoor-gui.so \
         /usr/lib/vexmoor/config.json \
         /usr/share/applications/vexmoor.desktop \
         /usr/share/icons/hicolor/scalable/apps/vexmoor.svg \
         /usr/share/icons/hicolor/256x256/apps/vexmoor.png \
         /usr/lib/vexmoor/packaging/icons/tray.png; do
  [ -e "$f" ] || fail "missing $f"
done
# The window module the program opens for its window finds every library.
# The board itself carries no second TLS stack (libcurl brings GnuTLS).
if ldd /usr/lib/vexmoor/vexmoor | grep -Eq "libcurl|libgnutls"; then
  fail "the program links libcurl or GnuTLS: $(ldd /usr/lib/vexmoor/vexmoor | grep -E 'libcurl|libgnutls')"
fi
if ldd /usr/lib/vexmoor/vexmoor-gui.so | grep -q "not found"; then
  fail "the window module misses libraries: $(ldd /usr/lib/vexmoor/vexmoor-gui.so | grep 'not found')"
fi
grep -q '^Exec=vexmoor$' /usr/share/applications/vexmoor.desktop || fail "desktop entry Exec"
grep -q '"VEXMOOR_CLOUD_URL"' /usr/lib/vexmoor/config.json || fail "config.json has no cloud address"
[ "$(readlink -f /usr/bin/vexmoor)" = /usr/lib/vexmoor/vexmoor ] || fail "/usr/bin/vexmoor link"

# The installed program, serving only, on a free loopback port.
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
data="$work/data"
VEXMOOR_DATA_DIR="$data" /usr/bin/vexmoor --no-window --port "$port" >"$work/out.log" 2>&1 &
pid=$!
ok=""
for _ in $(seq 1 200); do
  if body=$(curl -fsS --max-time 1 "http://127.0.0.1:$port/" 2>/dev/null); then ok=1; break; fi
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.05
done
[ -n "$ok" ] || { cat "$work/out.log" "$data/desktop.log" 2>/dev/null >&2; fail "the installed program did not serve on $port"; }
if [ -f /usr/lib/vexmoor/web/dist/index.html ]; then
  [ "$body" = "$(cat /usr/lib/vexmoor/web/dist/index.html)" ] || fail "GET / is not the packaged board page"
else
  echo "$body" | grep -q '"ok":true' || fail "GET / answered: $body"
fi
# The API needs the key this launch made, kept owner-only in board.key.
[ "$(stat -c %a "$data/board.key")" = 600 ] || fail "board.key is not owner-only"
key=$(cat "$data/board.key")
grep -q "\"access_key\":\"$key\"" "$data/board.listen" || fail "the listen file lacks the key"
curl -fsS --max-time 2 -H "X-Vexmoor-Key: $key" "http://127.0.0.1:$port/api/auth/session-lock" | grep -q '"invalidate"' ||
  fail "the board API does not answer"
code=$(curl -s -o /dev/null -w '%{http_code}' --max-time 2 "http://127.0.0.1:$port/api/auth/session-lock")
[ "$code" = 401 ] || fail "the board API answered $code without its key"
# A packaged serve-only run publishes where it listens, and removes it at the end.
grep -q "\"port\":$port" "$data/board.listen" || fail "listen file: $(cat "$data/board.listen" 2>&1)"
kill -TERM "$pid"
wait "$pid" || true
pid=""
[ ! -e "$data/board.listen" ] || fail "listen file left behind"

DEBIAN_FRONTEND=noninteractive apt-get remove -y -q --purge vexmoor >/dev/null 2>&1 || fail "apt-get remove"
[ ! -e /usr/bin/vexmoor ] || fail "/usr/bin/vexmoor left after removal"
echo "deb_test: ok ($(basename "$deb"))"
