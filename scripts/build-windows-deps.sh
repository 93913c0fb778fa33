#!/usr/bin/env bash
# Builds the third-party libraries of the Windows launcher with mingw-w64 from
# Debian's source packages: zlib, libdeflate, zstd, libpng, OpenSSL,
# curl (Schannel, HTTP only), nlohmann-json, libzip and libsodium (for the
# tests), and a shared Qt 5 (qtbase, qtsvg).
#
# Each library lands in its own folder under the cache
# (VELMORA_CACHE_DIR, default /var/cache/velmora), keyed by a hash of its
# recipe, its pinned version, the mingw-w64 packages and the keys of what it
# builds on, so a change to one library rebuilds it and what depends on it
# only. A folder counts once its marker exists; the marker is written last.
# Source packages are kept in the cache too. A second run does nothing.
#
# Prints the path of a CMake file naming the folders; give it to CMake as
# VELMORA_WINDOWS_DEPS together with cmake/mingw-w64.cmake.
# VELMORA_JOBS sets the parallel jobs (default: all cores).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)

# Versions the Debian mirror serves (some security updates answer 404 there).
declare -A version=(
  [zlib]=1:1.2.13.dfsg-1
  [libpng1.6]=1.6.39-2+deb12u5
  [openssl]=3.0.20-1~deb12u2
  [curl]=7.88.1-10+deb12u15
  [libdeflate]=1.14-1
  [libzstd]=1.5.4+dfsg2-5
  [libzip]=1.7.3-1
  [libsodium]=1.0.18-1+deb12u1
  [nlohmann-json3]=3.11.2-2
  [qtbase-opensource-src]=5.15.8+dfsg-11+deb12u3
  [qtsvg-opensource-src]=5.15.8-3
)
# What each entry is made of: its source packages, and what it builds on.
declare -A sources=(
  [qt]="qtbase-opensource-src qtsvg-opensource-src"
)
# Build order; each entry is "name: what it builds on".
packages=(
  "zlib:"
  "libpng1.6: zlib"
  "openssl:"
  "curl:"
  "libdeflate:"
  "libzstd:"
  "nlohmann-json3:"
  "libzip: zlib"
  "libsodium:"
  "qt: zlib libpng1.6"
)

jobs=${VELMORA_JOBS:-$(nproc)}
cache=${VELMORA_CACHE_DIR:-/var/cache/velmora}
if ! mkdir -p "$cache" 2>/dev/null || [ ! -w "$cache" ]; then
  cache=${XDG_CACHE_HOME:-$HOME/.cache}/velmora
  mkdir -p "$cache"
fi
cache=$(cd "$cache" && pwd)
win=$cache/win64
mkdir -p "$win" "$cache/src"

log() { echo "build-windows-deps: $*" >&2; }

exec 9>"$win/.lock"
if ! flock -n 9; then
  log "waiting for another build in $win"
  flock 9
fi

# Compiler names with the posix thread model under the plain target prefix,
# for build systems that only take a prefix (Qt, OpenSSL, libdeflate).
tools=$win/toolbin
mkdir -p "$tools"
for t in gcc g++ c++ cpp; do
  ln -sfn "/usr/bin/x86_64-w64-mingw32-$t-posix" "$tools/x86_64-w64-mingw32-$t"
done
for t in ar ranlib windres strip nm objcopy objdump dlltool ld as; do
  ln -sfn "/usr/bin/x86_64-w64-mingw32-$t" "$tools/x86_64-w64-mingw32-$t"
done
export PATH=$tools:$PATH
toolchain=$root/cmake/mingw-w64.cmake

mingw=$(dpkg-query -W -f='${Package}=${Version}\n' g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix \
  mingw-w64-x86-64-dev binutils-mingw-w64-x86-64)

deb_src_ready=0
ensure_deb_src() {
  [ "$deb_src_ready" = 1 ] && return
  if ! apt-get source -qq --print-uris "zlib=${version[zlib]}" >/dev/null 2>&1; then
    log "enabling Debian source packages"
    local list=/etc/apt/sources.list.d/velmora-deb-src sudo=""
    [ "$(id -u)" -ne 0 ] && sudo=sudo
    if [ -f /etc/apt/sources.list.d/debian.sources ]; then
      sed -e 's/^Types:.*/Types: deb-src/' /etc/apt/sources.list.d/debian.sources | $sudo tee "$list.sources" >/dev/null
    else
      grep -E '^deb ' /etc/apt/sources.list | sed 's/^deb /deb-src /' | $sudo tee "$list.list" >/dev/null
    fi
    $sudo apt-get update -qq >&2
  fi
  deb_src_ready=1
}

# Downloads a source package once; apt checks it against the signed index.
fetch() {
  local pkg=$1 ver=${version[$1]}
  local upstream=${ver#*:}
  local dsc="$cache/src/${pkg}_${upstream}.dsc"
  if [ ! -f "$dsc.ok" ]; then
    ensure_deb_src
    (cd "$cache/src" && apt-get source -qq --download-only "$pkg=$ver" >/dev/null)
    touch "$dsc.ok"
  fi
  echo "$dsc"
}

# Unpacks with Debian's patches applied; dpkg-source checks the checksums.
unpack() {
  local dsc=$1 dest=$2
  rm -rf "$dest"
  dpkg-source --no-copy -x "$dsc" "$dest"
}

cmake_build() {
  local src=$1 prefix=$2
  shift 2
  cmake -S "$src" -B "$src/_build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_SHARED_LIBS=OFF "$@"
  cmake --build "$src/_build" -j "$jobs"
  cmake --install "$src/_build"
}

# Only the tests use it, to write archives; no compression beyond deflate, no encryption.
build_libzip() {
  cmake_build "$src" "$prefix" -DENABLE_BZIP2=OFF -DENABLE_LZMA=OFF -DENABLE_ZSTD=OFF -DENABLE_OPENSSL=OFF \
    -DENABLE_GNUTLS=OFF -DENABLE_MBEDTLS=OFF -DENABLE_COMMONCRYPTO=OFF -DENABLE_WINDOWS_CRYPTO=OFF \
    -DBUILD_TOOLS=OFF -DBUILD_REGRESS=OFF -DBUILD_EXAMPLES=OFF -DBUILD_DOC=OFF
}

# Only the tests use it: they sign releases with the release tool's library.
build_libsodium() {
  (cd "$src" && autoreconf -fi && ./configure --host=x86_64-w64-mingw32 --prefix="$prefix" --disable-shared --enable-static \
    --disable-dependency-tracking)
  make -C "$src" -j "$jobs"
  make -C "$src" install
}

# Debian's tarball has no win32 makefile; CMake builds the static library,
# installed under the name every consumer looks for (libz.a).
build_zlib() {
  cmake -S "$src" -B "$src/_build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix"
  cmake --build "$src/_build" -j "$jobs" --target zlibstatic
  mkdir -p "$prefix/include" "$prefix/lib/pkgconfig"
  cp "$src/zlib.h" "$src/_build/zconf.h" "$prefix/include/"
  cp "$src/_build/libzlibstatic.a" "$prefix/lib/libz.a"
  cp "$src/_build/zlib.pc" "$prefix/lib/pkgconfig/"
}

build_libpng1.6() {
  cmake_build "$src" "$prefix" -DPNG_SHARED=OFF -DPNG_STATIC=ON -DPNG_TESTS=OFF
}

# libcrypto and libssl as static libraries; no configuration file is read at start.
build_openssl() {
  (cd "$src" && ./Configure mingw64 --prefix="$prefix" --libdir=lib --cross-compile-prefix=x86_64-w64-mingw32- \
    no-shared no-tests no-module no-autoload-config)
  make -C "$src" -j "$jobs" build_libs
  make -C "$src" install_dev
}

build_curl() {
  cmake_build "$src" "$prefix" -DCURL_USE_SCHANNEL=ON -DCURL_USE_OPENSSL=OFF -DHTTP_ONLY=ON -DCURL_ZLIB=OFF \
    -DCURL_USE_LIBSSH2=OFF -DUSE_LIBIDN2=OFF -DUSE_NGHTTP2=OFF -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF \
    -DCURL_DISABLE_LDAP=ON -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DENABLE_MANUAL=OFF \
    -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none
}

# Its makefile names the static library for MSVC on this target; installed as libdeflate.a.
build_libdeflate() {
  make -C "$src" CC=x86_64-w64-mingw32-gcc -j "$jobs" libdeflatestatic.lib
  mkdir -p "$prefix/include" "$prefix/lib/pkgconfig"
  cp "$src/libdeflate.h" "$prefix/include/"
  cp "$src/libdeflatestatic.lib" "$prefix/lib/libdeflate.a"
  sed -e "s|@PREFIX@|$prefix|" -e "s|@LIBDIR@|$prefix/lib|" -e "s|@INCDIR@|$prefix/include|" \
    -e "s|@VERSION@|${version[libdeflate]%-*}|" "$src/libdeflate.pc.in" > "$prefix/lib/pkgconfig/libdeflate.pc"
}

build_libzstd() {
  cmake_build "$src/build/cmake" "$prefix" -DZSTD_BUILD_SHARED=OFF -DZSTD_BUILD_STATIC=ON \
    -DZSTD_BUILD_PROGRAMS=OFF -DZSTD_BUILD_TESTS=OFF -DZSTD_LEGACY_SUPPORT=OFF
}

build_nlohmann-json3() {
  cmake_build "$src" "$prefix" -DJSON_BuildTests=OFF -DJSON_Install=ON
}

# Shared, so the Qt DLLs beside the launcher can be replaced (LGPL). Only the
# modules the launcher loads: Core, Gui, Widgets, Svg. Debian's tarball lacks
# the tablet and SQLite sources, hence those switches. Build folders sit beside
# the sources: qmake gets install paths wrong for one inside them.
build_qt() {
  local zlib=${prefix_of[zlib]} png=${prefix_of[libpng1.6]}
  mkdir -p "$src/qtbase-build" "$src/qtsvg-build"
  unpack "$(fetch qtbase-opensource-src)" "$src/qtbase"
  (cd "$src/qtbase-build" && ../qtbase/configure -prefix "$prefix" -opensource -confirm-license -release -shared \
    -strip -platform linux-g++ -xplatform win32-g++ -device-option CROSS_COMPILE=x86_64-w64-mingw32- \
    -nomake examples -nomake tests -no-opengl -no-dbus -no-icu -no-pkg-config \
    -system-zlib -system-libpng -qt-libjpeg -qt-pcre -qt-harfbuzz -qt-freetype \
    -no-feature-network -no-feature-sql -no-feature-testlib -no-feature-concurrent -no-feature-printer \
    -no-feature-xml -no-feature-tabletevent -no-sql-sqlite -no-sql-odbc -no-sql-psql -no-sql-mysql \
    -I "$zlib/include" -I "$png/include" -L "$zlib/lib" -L "$png/lib")
  make -C "$src/qtbase-build" -j "$jobs"
  make -C "$src/qtbase-build" install

  unpack "$(fetch qtsvg-opensource-src)" "$src/qtsvg"
  (cd "$src/qtsvg-build" && "$prefix/bin/qmake" ../qtsvg)
  make -C "$src/qtsvg-build" -j "$jobs"
  make -C "$src/qtsvg-build" install
}

common_key=$( { echo "$mingw"; cat "$toolchain"; declare -f fetch unpack cmake_build; } | sha256sum | cut -c1-16)

declare -A key_of prefix_of
roots=()
for entry in "${packages[@]}"; do
  name=${entry%%:*}
  deps=${entry#*:}
  ver=""
  for p in ${sources[$name]:-$name}; do ver+="$p=${version[$p]} "; done
  ver=${ver% }
  dep_keys=""
  for d in $deps; do dep_keys+="$d=${key_of[$d]} "; done
  key=$( { echo "$common_key $ver $dep_keys"; declare -f "build_$name"; } | sha256sum | cut -c1-16)
  key_of[$name]=$key
  prefix=$win/$name-$key
  prefix_of[$name]=$prefix
  roots+=("$prefix")
  [ -f "$prefix/.complete" ] && continue

  started=$(date +%s)
  log "building $ver (log: $win/logs/$name.log)"
  mkdir -p "$win/logs" "$win/build"
  src=$win/build/$name
  # Nothing of an earlier, interrupted attempt is reused.
  rm -rf "$prefix" "$src"
  dep_file=$win/build/$name.deps.cmake
  {
    echo "set(VELMORA_WINDOWS_ROOTS"
    for d in $deps; do echo "  \"${prefix_of[$d]}\""; done
    echo ")"
  } > "$dep_file"
  # In the background so that set -e holds inside.
  (
    exec >"$win/logs/$name.log" 2>&1
    set -x
    [ "$name" = qt ] || unpack "$(fetch "$name")" "$src"
    VELMORA_WINDOWS_DEPS=$dep_file "build_$name"
  ) &
  if ! wait $!; then
    tail -n 40 "$win/logs/$name.log" >&2
    log "$name failed; the whole log is $win/logs/$name.log"
    exit 1
  fi
  rm -rf "$src" "$dep_file"
  echo "$ver" > "$prefix/.complete"
  log "$name done in $(( $(date +%s) - started )) s"
done

# The set of folders, under a name of its own so that builds of other branches keep theirs.
set_key=$(printf '%s\n' "${roots[@]}" | sha256sum | cut -c1-16)
deps_file=$win/deps-$set_key.cmake
{
  echo "# Written by scripts/build-windows-deps.sh"
  echo "set(VELMORA_WINDOWS_ROOTS"
  for r in "${roots[@]}"; do echo "  \"$r\""; done
  echo ")"
  echo "set(VELMORA_WINDOWS_QT \"${prefix_of[qt]}\")"
  echo "set(VELMORA_WINDOWS_SOURCES"
  for p in "${!version[@]}"; do echo "  \"$cache/src/${p}_${version[$p]#*:}.dsc\""; done
  echo ")"
} > "$deps_file.tmp"
mv "$deps_file.tmp" "$deps_file"
ln -sfn "$(basename "$deps_file")" "$win/deps.cmake"
echo "$deps_file"
