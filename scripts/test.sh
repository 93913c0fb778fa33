#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole test suite.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
extra=()
[ "${CI:-}" = true ] && extra+=(-DVELMORA_WERROR=ON)
bash scripts/build.sh "${extra[@]}"
export QT_QPA_PLATFORM=offscreen
ctest --test-dir "${VELMORA_BUILD_DIR:-build}" --output-on-failure -j "${VELMORA_JOBS:-$(nproc)}"
