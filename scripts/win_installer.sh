#!/usr/bin/env bash
# Builds the Windows installer: the packaged program for Windows (its own
# build folder, the libraries from scripts/win_deps.sh), then Debian's NSIS
# makes Vexmoor-Setup-<version>.exe from packaging/windows/vexmoor.nsi.
#
#   VEXMOOR_CLOUD_URL=https://cloud.example.com scripts/win_installer.sh [build-dir]
#
# The cloud address is required, as for scripts/package.sh; the web page
# comes from web/dist (VEXMOOR_WEB_DIST names another folder). The installer
# lands in the build folder (default build-mingw-pkg/).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
dir="${1:-build-mingw-pkg}"
: "${VEXMOOR_CLOUD_URL:?set VEXMOOR_CLOUD_URL to the cloud service address}"
jobs="${VEXMOOR_JOBS:-$(nproc)}"
web="${VEXMOOR_WEB_DIST:-$root/web/dist}"
[ -f "$web/index.html" ] || { echo "win_installer: no web page at $web (npm run build in web/)" >&2; exit 1; }
im=/usr/bin/convert-im6.q16  # ImageMagick itself (a "convert" earlier on PATH may be another program)
[ -x "$im" ] || im=/usr/bin/convert
for tool in makensis "$im"; do
  command -v $tool >/dev/null || { echo "win_installer: $tool is missing (scripts/setup.sh)" >&2; exit 1; }
done
prefix=$(VEXMOOR_JOBS="$jobs" bash scripts/win_deps.sh | tail -n 1)
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=MinSizeRel -DVEXMOOR_PACKAGED=ON \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" -DVEXMOOR_WIN_PREFIX="$prefix" \
  -DVEXMOOR_BUILD_TESTS=OFF -DVEXMOOR_BUILD_BENCH=OFF \
  -DVEXMOOR_CLOUD_URL="$VEXMOOR_CLOUD_URL" -DVEXMOOR_WEB_DIST="$web" >/dev/null
cmake --build "$dir" -j "$jobs" --target vexmoor
version=$(sed -n 's/^project(vexmoor VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)

# What the installer carries, laid out as installed.
stage="$dir/stage"
rm -rf "$stage"
mkdir -p "$stage/packaging/icons" "$stage/web"
x86_64-w64-mingw32-strip -o "$stage/vexmoor.exe" "$dir/vexmoor.exe"
cp "$dir/package/config.json" "$stage/"
cp packaging/icons/*.png "$stage/packaging/icons/"
cp -r "$web" "$stage/web/dist"
"$im" packaging/icons/vexmoor-agent-logo-round.png -define icon:auto-resize=256,48,32,16 \
  "$stage/vexmoor.ico"
out="$dir/Vexmoor-Setup-$version.exe"
makensis -V2 -DVERSION="$version" -DSTAGE="$(realpath "$stage")" -DOUTFILE="$(realpath "$dir")/Vexmoor-Setup-$version.exe" \
  packaging/windows/vexmoor.nsi >"$dir/makensis.log" 2>&1 ||
  { cat "$dir/makensis.log" >&2; exit 1; }
echo "$out"
