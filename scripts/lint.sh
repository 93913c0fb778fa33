#!/usr/bin/env bash
# The checks that keep the code as it is laid out: formatting, and no include
# running upward. Fails on the first finding.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
# Every C++ file git knows, the tests included.
git ls-files -z '*.cpp' '*.h' | xargs -0 clang-format --dry-run -Werror
python3 scripts/check-layers.py
echo "lint: format and layers clean"
