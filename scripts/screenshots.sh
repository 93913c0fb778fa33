#!/usr/bin/env bash
# Redoes the screenshots in docs/screenshots/: the launcher under Xvfb in the
# light and the dark theme, at scale 1 and 2, in each of its states, plus the
# whole screen of the small displays: 1366 x 768 at scale 1.25 and 1024 x 768
# at scale 1. The login state
# shows the whole window; the others show its left part, where they differ,
# so that the promotional image is not stored two dozen times.
#   scripts/screenshots.sh            all of them
#   scripts/screenshots.sh STATE...   only these states (login, login-focus,
#                                     register, register-focus, progress, error,
#                                     success)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=${VELMORA_BUILD_DIR:-build}
case "$build" in /*) ;; *) build=$root/$build ;; esac
out=$root/docs/screenshots
states=("$@")
[ ${#states[@]} -gt 0 ] || states=(login login-focus register register-focus progress error success)

bash scripts/setup.sh
cmake -S . -B "$build" -G Ninja >/dev/null
cmake --build "$build" -j "${VELMORA_JOBS:-$(nproc)}" --target velmora_page_shot
shot=$build/tests/gui/views/velmora_page_shot
mkdir -p "$out"

# A home without a saved login, so that no page is skipped and nothing is sent.
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# take NAME SCREEN SCALE STATE THEME WIDTH: one PNG of the window's left WIDTH
# logical pixels (all of it: "window"; the whole screen: "screen").
take() {
  local name=$1 screen=$2 scale=$3 state=$4 theme=$5 width=$6
  HOME="$scratch/home" TEMP="$scratch" QT_SCALE_FACTOR=$scale QT_QPA_PLATFORM=xcb \
    xvfb-run -a -s "-screen 0 ${screen}x24" bash -c '
      "$1" "$2" "$3" 20 >"$4/out.txt" 2>"$4/err.txt" &
      app=$!
      for _ in $(seq 200); do
        grep -q "^ready" "$4/out.txt" 2>/dev/null && break
        kill -0 $app 2>/dev/null || { cat "$4/err.txt" >&2; exit 1; }
        sleep 0.1
      done
      size=$(sed -n "s/^ready //p" "$4/out.txt")
      [ -n "$size" ] || { echo "the window did not come up" >&2; kill $app; exit 1; }
      case "$6" in
        screen) import -window root "$5" ;;
        window) import -window root -crop "${size}+0+0" "$5" ;;
        *) import -window root -crop "$(awk -v w="$6" -v s="$7" "BEGIN{printf \"%d\", w * s}")x${size#*x}+0+0" "$5" ;;
      esac
      kill $app 2>/dev/null || true
      wait $app 2>/dev/null || true
    ' _ "$shot" "$state" "$theme" "$scratch" "$out/$name.png" "$width" "$scale"
  echo "docs/screenshots/$name.png"
}

for state in "${states[@]}"; do
  case "$state" in
    login) width=window ;;  # the x2 one as well: the whole window once per scale
    error|success) width=800 ;;
    *) width=560 ;;
  esac
  for theme in light dark; do
    for scale in 1 2; do
      take "$state-$theme-x$scale" 2600x1500 "$scale" "$state" "$theme" "$width"
    done
  done
done
if [ $# -eq 0 ]; then
  take "small-screen-1366x768-x1.25" 1366x768 1.25 login-placed light screen
  take "small-screen-1024x768-x1" 1024x768 1 login-placed light screen
fi
