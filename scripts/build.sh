#!/usr/bin/env bash
# Builds everything into build/ (the launcher lands at build/velmora-launcher).
# Extra arguments go to CMake's configure step, e.g. -DVELMORA_SANITIZE=ON.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${VELMORA_BUILD_DIR:-build}
cmake -S . -B "$build_dir" -G Ninja "$@" >/dev/null
cmake --build "$build_dir" -j "${VELMORA_JOBS:-$(nproc)}"
