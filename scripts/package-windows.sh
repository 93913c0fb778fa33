#!/usr/bin/env bash
# Makes what a publisher ships on Windows, on Linux: builds the launcher with
# scripts/build-windows.sh, adds the licence texts of everything it carries,
# and writes dist/VelmoraLauncher-<version>-win64.zip and
# dist/VelmoraLauncher-<version>-win64-setup.exe (scripts/windows-installer.nsi).
# Extra arguments go to CMake; a shipped build needs the service origin,
#   bash scripts/package-windows.sh -DVELMORA_SERVER_URL=https://velmora.example
# and without one the script refuses, unless told that this is a test build
# (--test-build or VELMORA_TEST_BUILD=1), which keeps the placeholder origin.
# With VELMORA_SIGN_CERT and VELMORA_SIGN_KEY (PEM files) the launcher, the
# installer and its uninstaller get an Authenticode signature
# (scripts/sign-windows.sh; VELMORA_SIGN_TIMESTAMP_URL adds a time-stamp).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

build_dir=${VELMORA_MINGW_BUILD_DIR:-build/mingw}
case "$build_dir" in /*) ;; *) build_dir=$root/$build_dir ;; esac
test_build=${VELMORA_TEST_BUILD:-0}
cmake_args=()
origin=""
next_is_define=0
for arg in "$@"; do
  if [ "$arg" = --test-build ]; then test_build=1; continue; fi
  cmake_args+=("$arg")
  define=""
  if [ "$next_is_define" = 1 ]; then define=$arg; next_is_define=0
  elif [ "$arg" = -D ]; then next_is_define=1
  else case "$arg" in -D*) define=${arg#-D} ;; esac
  fi
  case "$define" in VELMORA_SERVER_URL=* | VELMORA_SERVER_URL:*=*) origin=${define#*=} ;; esac
done
# What a shipped launcher talks to: the argument, else what the build folder was configured with.
if [ -z "$origin" ] && [ -f "$build_dir/CMakeCache.txt" ]; then
  origin=$(sed -nE 's/^VELMORA_SERVER_URL:STRING=(.*)/\1/p' "$build_dir/CMakeCache.txt")
fi
if [ "$test_build" != 1 ]; then
  case "$origin" in
    https://velmora.invalid | https://velmora.invalid/ | "")
      echo "package-windows: no service origin: pass -DVELMORA_SERVER_URL=https://... (or --test-build for a test build)" >&2
      exit 2 ;;
    https://?*) ;;
    *)
      echo "package-windows: the service origin must be https://...: $origin" >&2
      exit 2 ;;
  esac
fi
bash scripts/build-windows.sh ${cmake_args[@]+"${cmake_args[@]}"} >/dev/null

stage=$build_dir/stage
version=$(sed -nE 's/^project\(VelmoraLauncher VERSION ([0-9.]+).*/\1/p' CMakeLists.txt)
[ -n "$version" ] || { echo "package-windows: no version in CMakeLists.txt" >&2; exit 1; }
name=VelmoraLauncher-$version-win64
deps=$(sed -nE 's/^VELMORA_WINDOWS_DEPS:FILEPATH=(.*)/\1/p' "$build_dir/CMakeCache.txt")

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
folder=$scratch/$name
cp -a "$stage" "$folder"

# Debian's copyright file of every source package the launcher is built from,
# the full texts they refer to, and the compiler runtime's terms.
licenses=$folder/licenses
mkdir -p "$licenses"
sed -nE 's/^  "(.*\.dsc)"$/\1/p' "$deps" | while read -r dsc; do
  pkg=$(basename "$dsc" | cut -d_ -f1)
  debian=$(ls "${dsc%.dsc}".debian.tar.* 2>/dev/null | head -n1)
  [ -n "$debian" ] || { echo "package-windows: no Debian files beside $dsc" >&2; exit 1; }
  tar -xOf "$debian" debian/copyright > "$licenses/$pkg.copyright.txt"
done
cp /usr/share/doc/gcc-mingw-w64-base/copyright "$licenses/gcc-runtime.copyright.txt"
cp /usr/share/doc/mingw-w64-common/copyright "$licenses/mingw-w64-winpthreads.copyright.txt"
for text in LGPL-3 GPL-3 GPL-2 LGPL-2.1 Apache-2.0; do
  cp "/usr/share/common-licenses/$text" "$licenses/$text.txt"
done
cat > "$licenses/README.txt" <<'TEXT'
The launcher carries Qt 5 as DLLs beside velmora-launcher.exe (Qt5Core.dll,
Qt5Gui.dll, Qt5Widgets.dll, Qt5Svg.dll and the plugin folders) under the GNU
LGPL version 3; they may be replaced by compatible builds of Qt 5.15. Qt was
built from Debian's qtbase-opensource-src and qtsvg-opensource-src source
packages with Debian's patches and none of ours; the other libraries (zlib,
libdeflate, zstd, libpng, OpenSSL, curl, nlohmann-json) are linked statically.
Each *.copyright.txt file is Debian's record of one source package's authors
and licences.
TEXT

bash scripts/sign-windows.sh "$folder/velmora-launcher.exe"

mkdir -p dist
rm -f "dist/$name.zip" "dist/$name-setup.exe"
(cd "$scratch" && find "$name" -exec touch -d "@${SOURCE_DATE_EPOCH:-$(git -C "$root" log -1 --format=%ct)}" {} + &&
  find "$name" -print | LC_ALL=C sort | zip -X -q -9 "$root/dist/$name.zip" -@)

# What is installed, for the installer's checks and the uninstaller: the files,
# then their folders, deepest first ("$" doubled: NSIS would read a variable).
files=$scratch/files.nsh
(cd "$folder" && find . -type f | LC_ALL=C sort | sed -E 's|^\./||; s|/|\\|g; s|\$|$$|g; s|^(.*)$|!insertmacro VELMORA_FILE "\1"|') > "$files"
(cd "$folder" && find . -mindepth 1 -type d | LC_ALL=C sort -r | sed -E 's|^\./||; s|/|\\|g; s|\$|$$|g; s|^(.*)$|!insertmacro VELMORA_FOLDER "\1"|') >> "$files"
sign=()
[ -z "${VELMORA_SIGN_CERT:-}" ] || sign=(-DSIGN="bash \"$root/scripts/sign-windows.sh\"")
makensis -V2 -INPUTCHARSET UTF8 -DVERSION="$version" -DSTAGE="$folder" -DFILES="$files" -DICON="$root/assets/icio.ico" \
  -DOUTFILE="$root/dist/$name-setup.exe" ${sign[@]+"${sign[@]}"} scripts/windows-installer.nsi >/dev/null

echo "package-windows: dist/$name.zip"
echo "package-windows: dist/$name-setup.exe"
