#!/usr/bin/env bash
# Builds the libraries of the Windows program from Debian's own source
# packages with Debian's mingw-w64 (static, x86_64, posix threads) into a
# prefix that is kept per machine: SQLite (the amalgamation), PCRE2 (JIT),
# OpenSSL 3.0, ICU (its common library with only the data item the board
# reads, the character names; character properties and root-locale case
# mapping are compiled in) and GoogleTest. zlib is Debian's libz-mingw-w64-dev and Boost
# is header-only here (JSON and URL are compiled from their src.hpp), both
# from the installed Debian packages.
#
# The sources come through a private apt configuration with deb-src lines,
# so the machine's own apt sources stay as they are. Each library is stamped
# with its source version: a second run builds nothing and reaches nothing.
#
# Usage: scripts/win_deps.sh            prints the prefix on its last line
#   VEXMOOR_WIN_PREFIX  the prefix (default: ~/.cache/vexmoor/win-deps)
#   VEXMOOR_JOBS        parallel jobs (default: nproc)
#   VEXMOOR_WIN_REFRESH=1  read the source index again (newer versions)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

cache="${VEXMOOR_WIN_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/vexmoor}"
prefix="${VEXMOOR_WIN_PREFIX:-$cache/win-deps}"
jobs="${VEXMOOR_JOBS:-$(nproc)}"
host=x86_64-w64-mingw32
toolchain="$root/cmake/mingw-w64.cmake"
for tool in $host-gcc-posix $host-g++-posix $host-objcopy tclsh perl python3 make dpkg-source; do
  command -v "$tool" >/dev/null || { echo "win_deps: $tool is missing (run scripts/setup.sh)" >&2; exit 1; }
done

apt_dir="$cache/apt"
mkdir -p "$apt_dir"/{lists/partial,cache/archives/partial} "$prefix"/{lib,include} "$cache/src"
cat >"$apt_dir/sources.list" <<'EOF'
deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian bookworm main
deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian bookworm-updates main
deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian-security bookworm-security main
EOF
apt_opts=(-o "Dir::Etc::SourceList=$apt_dir/sources.list" -o Dir::Etc::SourceParts=/dev/null
          -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache"
          -o APT::Sandbox::User=root -q)
if [ "${VEXMOOR_WIN_REFRESH:-0}" = 1 ] || ! ls "$apt_dir"/lists/*Sources >/dev/null 2>&1; then
  apt-get "${apt_opts[@]}" update >"$apt_dir/update.log" 2>&1 ||
    { cat "$apt_dir/update.log" >&2; echo "win_deps: the source index could not be read" >&2; exit 1; }
fi
# The newest version of a source package in the private index.
src_version() {
  apt-cache "${apt_opts[@]}" showsrc "$1" | awk '/^Version:/ {print $2}' |
    sort -V | tail -n 1
}
gcc_version=$($host-gcc-posix -dumpversion)

# fetch PKG VERSION: the unpacked, patched source tree; prints its folder.
fetch() {
  local pkg=$1 ver=$2 dir="$cache/src/$1-$2"
  if [ ! -f "$dir/.unpacked" ]; then
    rm -rf "$dir"
    mkdir -p "$dir"
    (cd "$dir" && apt-get "${apt_opts[@]}" source "$pkg=$ver" >fetch.log 2>&1) ||
      { cat "$dir/fetch.log" >&2; echo "win_deps: apt-get source $pkg=$ver failed" >&2; exit 1; }
    touch "$dir/.unpacked"
  fi
  find "$dir" -mindepth 1 -maxdepth 1 -type d | head -n 1
}

# The build of one library, skipped when its stamp names the same version.
built=0
library() {
  # The recipe is bumped when the step builds differently: old builds are
  # redone then.
  local pkg=$1 step=$2 recipe=${3:-1} ver stamp
  ver=$(src_version "$pkg")
  [ -n "$ver" ] || { echo "win_deps: no source package $pkg in the index" >&2; exit 1; }
  stamp="$prefix/.built-$pkg"
  if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$ver gcc-$gcc_version recipe-$recipe" ]; then
    return 0
  fi
  echo "win_deps: building $pkg $ver for Windows" >&2
  local src log="$cache/src/$pkg-build.log"
  src=$(fetch "$pkg" "$ver")
  local rc=0
  # Not under `if`: there the subshell's set -e would be ignored.
  set +e
  (set -e; cd "$src"; "$step" "$src") >"$log" 2>&1
  rc=$?
  set -e
  if [ "$rc" -ne 0 ]; then
    tail -n 40 "$log" >&2
    echo "win_deps: $pkg failed (full output in $log)" >&2
    exit 1
  fi
  echo "$ver gcc-$gcc_version recipe-$recipe" >"$stamp"
  built=$((built + 1))
}

cmake_lib() {  # cmake_lib SRC BUILD ARGS...
  cmake -S "$1" -B "$2" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_CROSSCOMPILING_EMULATOR= -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_SHARED_LIBS=OFF "${@:3}"
  cmake --build "$2" -j "$jobs"
  cmake --install "$2"
}

build_sqlite() {
  # The amalgamation is generated with the machine's compiler and tclsh,
  # then compiled once for Windows.
  rm -rf bld && mkdir bld && cd bld
  ../configure --disable-tcl >/dev/null
  make -j "$jobs" sqlite3.c
  $host-gcc-posix -Os -c sqlite3.c -o sqlite3.o -DSQLITE_THREADSAFE=1 -DSQLITE_ENABLE_FTS5 \
    -DSQLITE_ENABLE_JSON1 -DSQLITE_DQS=0 -DSQLITE_OMIT_LOAD_EXTENSION
  rm -f "$prefix/lib/libsqlite3.a"
  $host-gcc-ar-posix rcs "$prefix/lib/libsqlite3.a" sqlite3.o
  cp sqlite3.h sqlite3ext.h "$prefix/include/"
}

build_pcre2() {
  cmake_lib . bld -DPCRE2_SUPPORT_JIT=ON -DPCRE2_BUILD_PCRE2GREP=OFF -DPCRE2_BUILD_TESTS=OFF \
    -DPCRE2_SUPPORT_LIBBZ2=OFF -DPCRE2_SUPPORT_LIBZ=OFF -DPCRE2_SUPPORT_LIBREADLINE=OFF \
    -DPCRE2_SUPPORT_LIBEDIT=OFF
}

build_openssl() {
  # 3.0's Configure refuses no-apps and no-docs: only the libraries are
  # built and installed instead.
  ./Configure mingw64 --cross-compile-prefix=$host- --prefix="$prefix" --libdir=lib \
    no-shared no-tests no-module no-engine no-dso -Os
  make -j "$jobs" build_libs
  make install_dev
}

build_icu() {
  # ICU cross-builds against a configured build for this machine; only
  # common, i18n and the stub data library are made for Windows.
  cd source
  rm -rf ../native ../win && mkdir ../native ../win
  # (Only its configuration: nothing that needs ICU's tools is built.)
  (cd ../native && CC=gcc CXX=g++ ../source/configure --disable-tests --disable-samples >/dev/null &&
     make config/icucross.mk config/icucross.inc)
  cd ../win
  CC=$host-gcc-posix CXX=$host-g++-posix CXXFLAGS="-Os -std=c++17" CFLAGS=-Os \
    ../source/configure --host=$host --with-cross-build="$(cd ../native && pwd)" \
    --enable-static --disable-shared --disable-tools --disable-tests --disable-samples \
    --disable-extras --disable-icuio --disable-layoutex --with-data-packaging=static >/dev/null
  mkdir -p lib
  make -j "$jobs" -C stubdata
  make -j "$jobs" -C common
  mkdir -p "$prefix/include/unicode"
  cp ../source/common/unicode/*.h "$prefix/include/unicode/"
  cp lib/libsicuuc.a "$prefix/lib/"
  # In place of the stub data library, the data items the board uses (the
  # character names, for the question marks of every script) taken from the
  # source's data archive: 0.3 MB instead of 30.
  python3 "$root/scripts/win/icu_data_subset.py" ../source/data/in/icudt72l.dat subset.dat unames.icu
  $host-objcopy -I binary -O pe-x86-64 -B i386:x86-64 \
    --rename-section .data=.rdata,alloc,load,readonly,data,contents --set-section-alignment .rdata=16 \
    --redefine-sym _binary_subset_dat_start=icudt72_dat \
    --strip-symbol _binary_subset_dat_end --strip-symbol _binary_subset_dat_size subset.dat icudata.o
  rm -f "$prefix/lib/libsicudt.a"
  $host-ar rcs "$prefix/lib/libsicudt.a" icudata.o
}

build_googletest() {
  cmake_lib . bld -Dgtest_disable_pthreads=OFF -DINSTALL_GTEST=ON
}

library sqlite3 build_sqlite
library pcre2 build_pcre2
library openssl build_openssl
library icu build_icu 2
library googletest build_googletest
[ -f /usr/$host/include/zlib.h ] ||
  { echo "win_deps: zlib for Windows is missing (libz-mingw-w64-dev, scripts/setup.sh)" >&2; exit 1; }
echo "win_deps: $built built, $prefix" >&2
echo "$prefix"
