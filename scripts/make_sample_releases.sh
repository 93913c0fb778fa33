#!/usr/bin/env bash
# Makes the sample installation trees (1.0.0 and 1.1.0) and their packages:
# Velmora-1.0.0.zip, Velmora-1.1.0.zip, patch-1.0.0-to-1.1.0.zip and, when it is
# smaller than the patch, delta-1.0.0-to-1.1.0.vdelta.
# Usage: scripts/make_sample_releases.sh OUT_DIR [BUILD_DIR]
# Writes OUT_DIR/trees/{version}/ and OUT_DIR/packages/. Nothing is remade
# while the sample program is unchanged.
set -euo pipefail
[ $# -ge 1 ] || { echo "usage: $0 OUT_DIR [BUILD_DIR]" >&2; exit 2; }
out=$1
build=${2:-$(cd "$(dirname "$0")/.." && pwd)/build}
release=$build/velmora-release
main=$build/velmora-sample-main
for tool in "$release" "$main"; do
  [ -x "$tool" ] || { echo "make_sample_releases: $tool is missing; run scripts/build.sh first" >&2; exit 2; }
done

stamp=$(sha256sum "$main" "$release" | sha256sum | cut -d' ' -f1)
if [ -f "$out/packages/.stamp" ] && [ "$(cat "$out/packages/.stamp")" = "$stamp" ]; then
  exit 0
fi

rm -rf "$out/trees" "$out/packages"
mkdir -p "$out/trees" "$out/packages"
for v in 1.0.0 1.1.0; do
  "$release" sample "$out/trees/$v" "$v" --main-exe "$main" >/dev/null
  "$release" --releases "$out/packages" full "$out/trees/$v" "$v"
done
"$release" --releases "$out/packages" patch "$out/trees/1.0.0" "$out/trees/1.1.0" 1.0.0 1.1.0
echo "$stamp" > "$out/packages/.stamp"
