#!/usr/bin/env bash
# Redraws the launcher's art into assets/ (needs Qt 5 with the Svg module).
set -euo pipefail
cd "$(dirname "$0")/.."
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
g++ -std=c++17 -O2 -fPIC src/draw_assets.cpp -o "$work/draw_assets" \
  $(pkg-config --cflags --libs Qt5Widgets Qt5Svg)
cp src/logo.svg logo.svg
QT_QPA_PLATFORM=offscreen "$work/draw_assets" src/logo.svg .
