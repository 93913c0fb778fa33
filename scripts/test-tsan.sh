#!/usr/bin/env bash
# Builds the suites that run our own concurrency designs on several threads (the
# background hasher, the delta segment writer, the parallel extraction, the
# service's worker pool: the suites marked THREADS in tests/) with
# ThreadSanitizer in a build folder of its own (build-tsan/) and runs them there.
# The first report halts the test that hit it and fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
build_dir=${VELMORA_TSAN_BUILD_DIR:-build-tsan}
jobs=${VELMORA_JOBS:-$(nproc)}
# No GUI: none of those designs is in it. Warnings are the plain build's business,
# as for scripts/test-sanitize.sh; -O1 and line tables keep the build short.
cmake -S . -B "$build_dir" -G Ninja -DVELMORA_TSAN=ON -DVELMORA_BUILD_GUI=OFF -DVELMORA_WERROR=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG" >/dev/null
cmake --build "$build_dir" -j "$jobs" --target threads_tests
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/tests/sanitize/tsan.supp"
# This ThreadSanitizer cannot lay out its shadow memory when the kernel places
# mappings with more than 28 random bits; the tests then run without address randomisation.
run=()
if [ "$(cat /proc/sys/vm/mmap_rnd_bits 2>/dev/null || echo 28)" -gt 28 ]; then
  run=(setarch "$(uname -m)" -R)
fi
"${run[@]}" ctest --test-dir "$build_dir" --output-on-failure -j "$jobs" -L threads
