#!/usr/bin/env bash
# Builds everything with AddressSanitizer and UndefinedBehaviorSanitizer in a
# build folder of its own (build-sanitize/) and runs the whole test suite there.
# Any report fails the run: undefined behaviour halts the test that hit it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
build_dir=${VELMORA_SANITIZE_BUILD_DIR:-build-sanitize}
jobs=${VELMORA_JOBS:-$(nproc)}
# Warnings are the plain build's business: GCC warns falsely under ASan (maybe-uninitialized in <regex>).
# -O1 and line tables only: half the compile time of -O2 -g, and reports still name file and line.
cmake -S . -B "$build_dir" -G Ninja -DVELMORA_SANITIZE=ON -DVELMORA_WERROR=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG" >/dev/null
cmake --build "$build_dir" -j "$jobs"
export QT_QPA_PLATFORM=offscreen
# Full stack walks for every allocation: fontconfig has no frame pointers, and
# only a full walk shows that its leaks come from Qt's offscreen platform.
export ASAN_OPTIONS=detect_leaks=1:fast_unwind_on_malloc=0:strict_string_checks=1:detect_stack_use_after_return=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
export LSAN_OPTIONS=suppressions=$PWD/tests/sanitize/lsan.supp:print_suppressions=0
# The time-out precision cases measure wall time to a quarter second; under the
# sanitizers' slowdown they miss by tens of milliseconds, and the plain suite checks them.
ctest --test-dir "$build_dir" --output-on-failure -j "$jobs" -E 'TimeOutPrecision'
