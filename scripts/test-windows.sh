#!/usr/bin/env bash
# Cross-builds for Windows with mingw-w64 and runs under Wine: the Windows
# layers' suite (tests/windows) and the core suites that hold on Windows
# (tests/CMakeLists.txt names them), each in a fresh Wine prefix of its own
# that is thrown away afterwards.
set -euo pipefail
cd "$(dirname "$0")/.."
VELMORA_WINDOWS=1 bash scripts/setup.sh
deps=$(bash scripts/build-windows-deps.sh)

build_dir=${VELMORA_WINDOWS_BUILD_DIR:-build-windows}
core_dir=${VELMORA_WINDOWS_CORE_BUILD_DIR:-build-windows-core}
jobs=${VELMORA_JOBS:-$(nproc)}
extra=()
[ "${CI:-}" = true ] && extra+=(-DVELMORA_WERROR=ON)

scratch=$(mktemp -d)
export WINEARCH=win64 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
layers_prefix=$scratch/layers core_prefix=$scratch/core
cleanup() {
  WINEPREFIX=$layers_prefix wineserver -k >/dev/null 2>&1 || true
  WINEPREFIX=$core_prefix wineserver -k >/dev/null 2>&1 || true
  rm -rf "$scratch"
}
trap cleanup EXIT

# No display, no Mono or Gecko prompts; the 32-bit half is not needed. The
# prefixes are made while the builds run.
make_prefix() {
  WINEPREFIX=$1 timeout 300 wine wineboot --init </dev/null >"$1.log" 2>&1 && WINEPREFIX=$1 wineserver -w
}
make_prefix "$layers_prefix" & layers_boot=$!
make_prefix "$core_prefix" & core_boot=$!

# The two builds side by side: neither alone keeps all cores busy to the end.
(
  cmake -S tests/windows -B "$build_dir" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64.cmake" -DCMAKE_BUILD_TYPE=RelWithDebInfo "${extra[@]}" >/dev/null
  cmake --build "$build_dir" -j "$jobs"
) & layers_build=$!
# The core library and its suites (with the release tool's library, which the
# trust and delta suites sign and build with) at -O1 without debug
# information: the run, not the code, is what takes time.
cmake -S . -B "$core_dir" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64.cmake" \
  -DVELMORA_WINDOWS_DEPS="$deps" -DCMAKE_CROSSCOMPILING_EMULATOR=wine -DCMAKE_BUILD_TYPE=Release \
  "-DCMAKE_C_FLAGS_RELEASE=-O1 -DNDEBUG" "-DCMAKE_CXX_FLAGS_RELEASE=-O1 -DNDEBUG" \
  -DVELMORA_BUILD_GUI=OFF -DVELMORA_BUILD_SERVER=ON -DVELMORA_BUILD_TESTS=ON "${extra[@]}" >/dev/null
cmake --build "$core_dir" -j "$jobs"
wait "$layers_build"

for boot in "$layers_boot" "$core_boot"; do
  if ! wait "$boot"; then
    cat "$layers_prefix.log" "$core_prefix.log"
    echo "wineboot failed" >&2
    exit 1
  fi
done

# Wine makes no junctions, but shows a folder link made here as a reparse point:
# an installation with one inside, for the removal tests.
fixture=$layers_prefix/drive_c/linked
mkdir -p "$fixture/outside" "$fixture/install/_internal"
printf keep > "$fixture/outside/keep.txt"
printf a > "$fixture/install/_internal/a.dll"
ln -s "$fixture/outside" "$fixture/install/_internal/link"

status=0
rm -rf "$core_dir/results"
# The flow and the signed provisioning both name the installation in the
# registry, which all processes of a prefix share, so that their cases wait for
# each other there: the signed provisioning runs in the layers' prefix, once
# that suite is done. GoogleTest takes only a drive path as absolute.
(
  export WINEPREFIX=$layers_prefix
  code=0
  VELMORA_TEST_LINKED_INSTALL='C:\linked\install' timeout 300 wine "$build_dir/velmora_windows_tests.exe" \
    --gtest_output="xml:$(winepath -w "$scratch/layers.xml")" </dev/null >"$scratch/layers.out" 2>&1 || code=1
  ctest --test-dir "$core_dir" -R '^signed_provisioning_test[.]' -j 3 --output-on-failure \
    </dev/null >"$scratch/signed.out" 2>&1 || code=1
  exit "$code"
) & layers_run=$!
# The suites wait on the network and on Wine more than on the processor: more
# processes than cores.
export WINEPREFIX=$core_prefix
ctest --test-dir "$core_dir" -E '^signed_provisioning_test[.]' -j "$(( jobs > 8 ? jobs : 8 ))" --output-on-failure \
  </dev/null >"$scratch/core.out" 2>&1 || { status=1; cat "$scratch/core.out"; }
wait "$layers_run" || { status=1; cat "$scratch/layers.out" "$scratch/signed.out"; }
unset WINEPREFIX

# Closing lines that count the cases, for readers of the CI log: one per
# executable, then the total.
passed_all=0 failed_all=0
count() {
  local label=$1 passed=0 failed=0 file root
  shift
  for file in "$@"; do
    [ -f "$file" ] || continue
    root=$(grep -m1 '<testsuites' "$file")
    local total fail err dis
    total=$(sed -E 's/.* tests="([0-9]+)".*/\1/' <<<"$root")
    fail=$(sed -E 's/.* failures="([0-9]+)".*/\1/' <<<"$root")
    err=$(sed -E 's/.* errors="([0-9]+)".*/\1/' <<<"$root")
    dis=$(sed -E 's/.* disabled="([0-9]+)".*/\1/' <<<"$root")
    passed=$((passed + total - fail - err - dis))
    failed=$((failed + fail + err))
  done
  echo "windows $label: $passed passed, $failed failed"
  passed_all=$((passed_all + passed))
  failed_all=$((failed_all + failed))
}
if [ -f "$scratch/layers.xml" ]; then
  count layers "$scratch/layers.xml"
else
  echo "windows layers: no test results" >&2
  status=1
fi
entries=$(ctest --test-dir "$core_dir" -N | sed -nE 's/.*Test +#[0-9]+: (.*)$/\1/p')
for exe in $(sed -E 's/\.[0-9]+$//' <<<"$entries" | sort -u); do
  files=()
  for entry in $(grep -E "^$exe\.[0-9]+$" <<<"$entries"); do
    files+=("$core_dir/results/$entry.xml")
    if [ ! -f "$core_dir/results/$entry.xml" ]; then
      echo "windows $entry: no test results" >&2
      status=1
    fi
  done
  count "$exe" "${files[@]}"
done
echo "windows: $passed_all passed, $failed_all failed"
[ "$failed_all" -eq 0 ] || status=1
exit "$status"
