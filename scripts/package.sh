#!/usr/bin/env bash
# Builds the packaged desktop program and its Debian package.
#
#   VEXMOOR_CLOUD_URL=https://cloud.example.com scripts/package.sh [build-dir]
#
# The cloud address is required (a packaged program refuses to start without
# one) and goes into the package's config.json, with the public Firebase
# values (VITE_FIREBASE_*, FIREBASE_PROJECT_ID, SUPPORT_EMAIL) when set. The
# web interface comes from web/dist (VEXMOOR_WEB_DIST names another folder).
# The package lands in the build folder (default build-pkg/) as
# vexmoor_<version>_<arch>.deb; install it with apt-get install ./<file>.
set -euo pipefail
cd "$(dirname "$0")/.."
dir="${1:-build-pkg}"
: "${VEXMOOR_CLOUD_URL:?set VEXMOOR_CLOUD_URL to the cloud service address}"
jobs="${VEXMOOR_JOBS:-4}"
web="${VEXMOOR_WEB_DIST:-$PWD/web/dist}"
if [ ! -f "$web/index.html" ]; then
  echo "package: no web interface at $web (build it first: npm run build in web/)" >&2
fi
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=MinSizeRel -DVEXMOOR_PACKAGED=ON \
  -DVEXMOOR_BUILD_TESTS=OFF -DVEXMOOR_BUILD_BENCH=OFF \
  -DVEXMOOR_CLOUD_URL="$VEXMOOR_CLOUD_URL" -DVEXMOOR_WEB_DIST="$web" >/dev/null
cmake --build "$dir" -j "$jobs" --target vexmoor
rm -f "$dir"/vexmoor_*.deb
(cd "$dir" && cpack -G DEB >/dev/null)
ls "$dir"/vexmoor_*.deb
