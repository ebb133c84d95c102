#!/usr/bin/env bash
# Installs every build, test and benchmark dependency from Debian packages.
# Idempotent: packages already present are left as they are.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config git
  libboost1.81-dev libboost-url1.81-dev libboost-json1.81-dev
  libsqlite3-dev libssl-dev zlib1g-dev libpcre2-dev libicu-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  glances python3-bottle wrk clang libclang-rt-14-dev python3 procps curl
  g++-mingw-w64-x86-64-posix
  # The Windows build (scripts/win_deps.sh builds its libraries from Debian's
  # source packages: tclsh for SQLite's amalgamation, perl for OpenSSL), its
  # tests under Wine, and the installer.
  libz-mingw-w64-dev tcl perl make dpkg-dev wine wine64 nsis
  libx11-dev libxss-dev xvfb xdotool tracker tracker-miner-fs dbus dbus-daemon power-profiles-daemon libglib2.0-dev
  libwebkit2gtk-4.1-dev libayatana-appindicator3-dev x11-apps imagemagick dpkg-dev
  nodejs chromium fonts-noto-color-emoji
)
# npm comes with some Node.js builds; Debian's own Node.js needs the package.
if ! command -v npm >/dev/null 2>&1; then PACKAGES+=(npm); fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# The web page's build and test tools, pinned by web/package-lock.json.
# Reinstalled only when the lockfile changed since the last install.
web_dir="$(cd "$(dirname "$0")/.." && pwd)/web"
if [ -f "$web_dir/package-lock.json" ]; then
  stamp="$web_dir/node_modules/.package-lock.json"
  if [ ! -f "$stamp" ] || [ "$web_dir/package-lock.json" -nt "$stamp" ]; then
    (cd "$web_dir" && PUPPETEER_SKIP_DOWNLOAD=1 npm ci --no-audit --no-fund)
  fi
fi
