#!/usr/bin/env bash
# Cross-builds the Windows launcher (velmora-launcher.exe) and a Windows build
# of the sample main program with mingw-w64, against the libraries that
# scripts/build-windows-deps.sh builds (or finds in its cache), then lays the
# launcher out as it ships in BUILD_DIR/stage. Extra arguments go to CMake's
# configure step, e.g. -DVELMORA_SERVER_URL=https://velmora.example.
set -euo pipefail
cd "$(dirname "$0")/.."
VELMORA_WINDOWS=1 bash scripts/setup.sh
deps=$(bash scripts/build-windows-deps.sh)

build_dir=${VELMORA_MINGW_BUILD_DIR:-build/mingw}
extra=()
[ "${CI:-}" = true ] && extra+=(-DVELMORA_WERROR=ON)
cmake --preset mingw -B "$build_dir" -DVELMORA_WINDOWS_DEPS="$deps" "${extra[@]}" "$@" >/dev/null
cmake --build "$build_dir" -j "${VELMORA_JOBS:-$(nproc)}"
rm -rf "$build_dir/stage"
cmake --install "$build_dir" --prefix "$build_dir/stage" --strip >/dev/null
# Debian's copies of the compiler's runtime DLLs carry their symbols.
x86_64-w64-mingw32-strip --strip-unneeded "$build_dir"/stage/lib*.dll
echo "build-windows: $build_dir/stage/velmora-launcher.exe"
