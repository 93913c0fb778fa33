#!/usr/bin/env bash
# Builds the fuzz targets (tests/fuzz) with clang, libFuzzer, AddressSanitizer
# and UndefinedBehaviorSanitizer in a build folder of its own (build-fuzz/) and
# runs each for VELMORA_FUZZ_SECONDS (default 60), as many side by side as
# VELMORA_JOBS allows. Any crash, leak, undefined behaviour, time-out or
# excess of memory fails the run; the input that caused it is kept in
# build-fuzz/findings/NAME/. Arguments name the targets to run (default: all).
# docs/fuzzing.md tells how to run longer by hand.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
build_dir=${VELMORA_FUZZ_BUILD_DIR:-build-fuzz}
seconds=${VELMORA_FUZZ_SECONDS:-60}
jobs=${VELMORA_JOBS:-$(nproc)}

# -O1 and line tables only, as the sanitizer build: reports still name file and line.
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DVELMORA_FUZZ=ON -DVELMORA_BUILD_TESTS=OFF -DVELMORA_BUILD_GUI=OFF -DVELMORA_BUILD_SERVER=OFF \
  -DVELMORA_WERROR=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG" \
  "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG" >/dev/null
cmake --build "$build_dir" -j "$jobs"

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for seeds in tests/fuzz/corpus/*/; do targets+=("$(basename "$seeds")"); done
fi

# The targets' scratch folders go to memory where there is room: the token and
# trust targets flush the files they save.
scratch_parent=$PWD/$build_dir
[ -d /dev/shm ] && [ -w /dev/shm ] && scratch_parent=/dev/shm
scratch=$(mktemp -d "$scratch_parent/velmora-fuzz.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
export TMPDIR=$scratch
export ASAN_OPTIONS=detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1

mkdir -p "$build_dir/logs"
# One run: new inputs go to the working corpus in the build folder, never to the seeds.
run() {
  local name=$1 program=$build_dir/tests/fuzz/fuzz_$1
  local work=$build_dir/corpus/$name findings=$build_dir/findings/$name/
  mkdir -p "$work" "$findings"
  local dict=()
  [ -f "tests/fuzz/$name.dict" ] && dict=("-dict=tests/fuzz/$name.dict")
  "$program" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$findings" "${dict[@]}" \
    "$work" "tests/fuzz/corpus/$name" >"$build_dir/logs/$name.log" 2>&1
}

declare -A running=()
failed=()
# Waits for one run to end and notes it.
reap() {
  local pid status=0
  wait -n -p pid "${!running[@]}" || status=$?
  local name=${running[$pid]}
  unset "running[$pid]"
  local stats
  stats=$(grep -E '^stat::number_of_executed_units' "$build_dir/logs/$name.log" | awk '{print $2}')
  if [ "$status" -eq 0 ]; then
    echo "fuzz: $name: ${stats:-?} runs, no finding"
  else
    failed+=("$name")
    echo "fuzz: $name FAILED (exit $status); the log ends:"
    tail -n 60 "$build_dir/logs/$name.log"
    echo "fuzz: $name: inputs kept in $build_dir/findings/$name/"
  fi
}
for name in "${targets[@]}"; do
  [ -x "$build_dir/tests/fuzz/fuzz_$name" ] || { echo "fuzz: no target $name" >&2; exit 2; }
  while [ ${#running[@]} -ge "$jobs" ]; do reap; done
  run "$name" &
  running[$!]=$name
done
while [ ${#running[@]} -gt 0 ]; do reap; done

if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: findings in ${failed[*]}" >&2
  exit 1
fi
echo "fuzz: ${#targets[@]} targets, ${seconds} s each, no finding"
