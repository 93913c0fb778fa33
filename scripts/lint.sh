#!/usr/bin/env bash
# The checks that keep the code as it is laid out: formatting, no include
# running upward, and clang-tidy (.clang-tidy) over the product's sources.
# Fails on the first finding.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
# Every C++ file git knows, the tests included.
git ls-files -z '*.cpp' '*.h' | xargs -0 clang-format --dry-run -Werror
python3 scripts/check-layers.py

# clang-tidy reads the compile database of a build folder of its own, which
# only needs configuring: the one generated header is written then, and no
# source includes moc's output. The Windows files are not in that database;
# the tests and benchmarks are left out.
tidy_dir=${VELMORA_TIDY_DIR:-build-tidy}
cmake -S . -B "$tidy_dir" -G Ninja -DVELMORA_BUILD_TESTS=OFF -DVELMORA_BUILD_BENCH=OFF >/dev/null
root=$(pwd | sed 's/[][\.*^$()+?{}|]/\\&/g')
product="^$root/(core|provisioning|release|gui|service|tools/release)/"
# run-clang-tidy echoes each command and colours its output: only the findings are kept.
run-clang-tidy -quiet -p "$tidy_dir" -j "${VELMORA_JOBS:-$(nproc)}" -header-filter="$product" \
  "$product" "^$root/launcher_app\\.cpp\$" 2>&1 |
  sed -e 's/\x1b\[[0-9;]*m//g' -e '/^clang-tidy[-0-9]* /d' -e '/^[0-9]* warnings\{0,1\} generated\.$/d'
echo "lint: format, layers and clang-tidy clean"
