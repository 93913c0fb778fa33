#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole test suite.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
extra=()
[ "${CI:-}" = true ] && extra+=(-DVELMORA_WERROR=ON)
bash scripts/build.sh "${extra[@]}"
build_dir=${VELMORA_BUILD_DIR:-build}
# Test names are what filters and reports hold on to: no printed parameter (its
# bytes change with every build), and no bare case number where a name belongs.
unnamed=$(ctest --test-dir "$build_dir" -N | grep -E 'GetParam\(\)|-byte object|/0$' || true)
if [ -n "$unnamed" ]; then
  echo "test names carry printed parameters or case numbers; give the suite a name generator:" >&2
  echo "$unnamed" >&2
  exit 1
fi
export QT_QPA_PLATFORM=offscreen
ctest --test-dir "$build_dir" --output-on-failure -j "${VELMORA_JOBS:-$(nproc)}"
