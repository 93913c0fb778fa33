#!/usr/bin/env bash
# Cross-builds the Windows layers with mingw-w64 and runs their tests under
# Wine, in a fresh Wine prefix that is thrown away afterwards.
set -euo pipefail
cd "$(dirname "$0")/.."
VELMORA_WINDOWS=1 bash scripts/setup.sh

build_dir=${VELMORA_WINDOWS_BUILD_DIR:-build-windows}
extra=()
[ "${CI:-}" = true ] && extra+=(-DVELMORA_WERROR=ON)
cmake -S tests/windows -B "$build_dir" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64.cmake" -DCMAKE_BUILD_TYPE=RelWithDebInfo "${extra[@]}" >/dev/null
cmake --build "$build_dir" -j "$(nproc)"

scratch=$(mktemp -d)
export WINEPREFIX="$scratch/prefix" WINEARCH=win64 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
cleanup() {
  wineserver -k >/dev/null 2>&1 || true
  rm -rf "$scratch"
}
trap cleanup EXIT

# No display, no Mono or Gecko prompts; the 32-bit half is not needed.
timeout 300 wine wineboot --init </dev/null >"$scratch/wineboot.log" 2>&1 || {
  cat "$scratch/wineboot.log"
  echo "wineboot failed" >&2
  exit 1
}
wineserver -w

# Wine makes no junctions, but shows a folder link made here as a reparse point:
# an installation with one inside, for the removal tests.
fixture=$WINEPREFIX/drive_c/linked
mkdir -p "$fixture/outside" "$fixture/install/_internal"
printf keep > "$fixture/outside/keep.txt"
printf a > "$fixture/install/_internal/a.dll"
ln -s "$fixture/outside" "$fixture/install/_internal/link"
export VELMORA_TEST_LINKED_INSTALL='C:\linked\install'

status=0
# GoogleTest takes only a drive path as absolute.
results_win=$(winepath -w "$scratch/results.xml")
timeout 300 wine "$build_dir/velmora_windows_tests.exe" --gtest_output="xml:$results_win" </dev/null || status=$?

# One closing line that counts the cases, for readers of the CI log.
if [ -f "$scratch/results.xml" ]; then
  root=$(grep -m1 '<testsuites' "$scratch/results.xml")
  total=$(sed -E 's/.* tests="([0-9]+)".*/\1/' <<<"$root")
  failed=$(sed -E 's/.* failures="([0-9]+)".*/\1/' <<<"$root")
  errors=$(sed -E 's/.* errors="([0-9]+)".*/\1/' <<<"$root")
  disabled=$(sed -E 's/.* disabled="([0-9]+)".*/\1/' <<<"$root")
  failed=$((failed + errors))
  echo "windows: $((total - failed - disabled)) passed, $failed failed"
else
  echo "windows: no test results (exit status $status)" >&2
  [ "$status" -eq 0 ] && status=1
fi
exit "$status"
