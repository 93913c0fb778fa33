#!/usr/bin/env bash
# Makes what a publisher ships on Windows, on Linux: builds the launcher with
# scripts/build-windows.sh, adds the licence texts of everything it carries,
# and writes dist/VelmoraLauncher-<version>-win64.zip and
# dist/VelmoraLauncher-<version>-win64-setup.exe (NSIS: Program Files,
# Start-menu shortcut, uninstaller). Extra arguments go to CMake, e.g.
# -DVELMORA_SERVER_URL=https://velmora.example for the built-in origin.
# With VELMORA_SIGN_CERT and VELMORA_SIGN_KEY (PEM files) the launcher and the
# installer get an Authenticode signature, checked against that certificate.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
bash scripts/build-windows.sh "$@" >/dev/null

build_dir=${VELMORA_MINGW_BUILD_DIR:-build/mingw}
case "$build_dir" in /*) ;; *) build_dir=$root/$build_dir ;; esac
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

sign() {
  [ -n "${VELMORA_SIGN_CERT:-}" ] || return 0
  osslsigncode sign -certs "$VELMORA_SIGN_CERT" -key "$VELMORA_SIGN_KEY" -h sha256 -n "Velmora Launcher" \
    -in "$1" -out "$1.signed" >/dev/null
  mv "$1.signed" "$1"
  osslsigncode verify -CAfile "$VELMORA_SIGN_CERT" -in "$1" >/dev/null
}
sign "$folder/velmora-launcher.exe"

mkdir -p dist
rm -f "dist/$name.zip" "dist/$name-setup.exe"
(cd "$scratch" && find "$name" -exec touch -d "@${SOURCE_DATE_EPOCH:-$(git -C "$root" log -1 --format=%ct)}" {} + &&
  find "$name" -print | LC_ALL=C sort | zip -X -q -9 "$root/dist/$name.zip" -@)

# What the uninstaller removes: the installed files, then their folders, deepest first.
files=$scratch/files.nsh
(cd "$folder" && find . -type f | LC_ALL=C sort | sed -E 's|^\./||; s|/|\\|g; s|^(.*)$|  Delete "$INSTDIR\\\1"|') > "$files"
(cd "$folder" && find . -mindepth 1 -type d | LC_ALL=C sort -r | sed -E 's|^\./||; s|/|\\|g; s|^(.*)$|  RMDir "$INSTDIR\\\1"|') >> "$files"
makensis -V2 -INPUTCHARSET UTF8 -DVERSION="$version" -DSTAGE="$folder" -DFILES="$files" \
  -DOUTFILE="$root/dist/$name-setup.exe" scripts/windows-installer.nsi >/dev/null
sign "$root/dist/$name-setup.exe"

echo "package-windows: dist/$name.zip"
echo "package-windows: dist/$name-setup.exe"
