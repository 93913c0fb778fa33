#!/usr/bin/env bash
# Where the launcher's start goes beyond a bare Qt window's: the bare window
# (the anchor of bench/run.sh's start row) against itself with one of the
# launcher's costs added at a time, and against the launcher, interleaved in
# one run under one Xvfb display.
#
#   bench/start-parts.sh    build (Release, build-release/), measure, print the
#                           table and write the "Start: where the time goes"
#                           section of bench/results.md
#
# The parts: the shared libraries the launcher links beyond Qt Widgets (loaded
# into the bare window with LD_PRELOAD), a label of Chinese text in the
# launcher's font (fontconfig and the CJK face), and the window icon from
# assets/icio.ico. What the parts leave of the launcher's extra time is its
# own window: widgets, style sheets, the logo and the promotional image.
#
# Settings (environment): BENCH_RUNS (rounds, default 20), BENCH_CPUS (a taskset
# list of the CPUs to run on; default all), BENCH_DISPLAY (the display number
# Xvfb takes, such as :57; default a free one), BENCH_BUILD_DIR, BENCH_JOBS.
set -euo pipefail
if [ -n "${BENCH_CPUS:-}" ] && [ -z "${BENCH_PINNED:-}" ]; then
  exec env BENCH_PINNED=1 taskset -c "$BENCH_CPUS" bash "$0" "$@"
fi
cd "$(dirname "$0")/.."
root=$(pwd)

runs=${BENCH_RUNS:-20}
[ "$runs" -ge 1 ] 2>/dev/null || { echo "bench: BENCH_RUNS must be a number" >&2; exit 2; }
display=${BENCH_DISPLAY:-}
[ -z "$display" ] || [[ "$display" =~ ^:[0-9]+$ ]] || { echo "bench: BENCH_DISPLAY must look like :57" >&2; exit 2; }
build=${BENCH_BUILD_DIR:-$root/build-release}
case "$build" in /*) ;; *) build=$root/$build ;; esac
say() { echo "bench: $*" >&2; }

bash scripts/setup.sh
say "building in $build (Release, tests off)"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELMORA_BUILD_TESTS=OFF -DVELMORA_BUILD_BENCH=ON >/dev/null
cmake --build "$build" -j "${BENCH_JOBS:-$(nproc)}" --target velmora-launcher velmora-bench-window >/dev/null
load_before=$(cut -d' ' -f1-3 /proc/loadavg)

work=$(mktemp -d)
pids=()
child=""
cleanup() {
  local pid
  for pid in $child "${pids[@]}"; do kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

if [ -n "$display" ]; then
  Xvfb "$display" -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$work/display" 2>>"$work/runs.log" &
else
  Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$work/display" 2>>"$work/runs.log" &
fi
pids+=($!)
for _ in $(seq 1 100); do [ -s "$work/display" ] && break; sleep 0.05; done
[ -s "$work/display" ] || { say "Xvfb did not start${display:+ on $display}"; exit 1; }
DISPLAY=:$(head -n 1 "$work/display")
export DISPLAY

# The libraries the launcher loads that the bare window does not, by path.
libraries() { ldd "$1" | awk '$2 == "=>" && $3 ~ /^\// { print $3 }' | sort -u; }
extra_libraries=$(comm -23 <(libraries "$build/velmora-launcher") <(libraries "$build/velmora-bench-window") | paste -sd: -)
[ -n "$extra_libraries" ] || { say "the launcher links nothing beyond the bare window"; exit 1; }

elapsed=0
# time_to_window CMD...: from the start of CMD to a visible window of its process (µs).
# Now and then Xvfb turns a connection away while the polling xdotool calls come
# and go ("could not connect to display"); such a start is measured again.
time_to_window() {
  local t0 t1 waited shown
  for _ in 1 2 3; do
    waited=0
    shown=1
    t0=${EPOCHREALTIME/./}
    "$@" >"$work/out.log" 2>&1 &
    child=$!
    until xdotool search --onlyvisible --pid "$child" >/dev/null 2>&1; do
      waited=$((waited + 1))
      if [ "$waited" -gt 5000 ] || ! kill -0 "$child" 2>/dev/null; then
        shown=0
        break
      fi
      sleep 0.002
    done
    t1=${EPOCHREALTIME/./}
    kill "$child" 2>/dev/null || true
    wait "$child" 2>/dev/null || true
    child=""
    [ "$shown" = 1 ] && break
    grep -q "could not connect to display" "$work/out.log" || break
  done
  if [ "$shown" = 0 ]; then
    say "no window from $*:"; cat "$work/out.log" >&2; exit 1
  fi
  elapsed=$((t1 - t0))
}

mkdir -p "$work/home" "$work/tmp"
# As bench/run.sh starts both: no saved token, an origin nothing listens on.
start_env=(env HOME="$work/home" TEMP="$work/tmp" VELMORA_SERVER_URL=https://127.0.0.1:9
  VELMORA_REGISTRY_FILE="$work/none.json")
window=$build/velmora-bench-window
parts=(bare libraries text icon launcher)
declare -A label
label[bare]="Bare Qt window (the anchor)"
label[libraries]="Bare window + the launcher's further shared libraries, preloaded"
label[text]="Bare window + a label of Chinese text in the launcher's font"
label[icon]="Bare window + the window icon from assets/icio.ico"
label[launcher]="The launcher (no saved token)"
run_part() {
  case $1 in
    bare) time_to_window "${start_env[@]}" "$window" ;;
    libraries) time_to_window "${start_env[@]}" LD_PRELOAD="$extra_libraries" "$window" ;;
    text) time_to_window "${start_env[@]}" "$window" --text "账号登录 注册账号 记住密码 自动登录" ;;
    icon) time_to_window "${start_env[@]}" "$window" --icon "$root/assets/icio.ico" ;;
    launcher) time_to_window "${start_env[@]}" "$build/velmora-launcher" ;;
  esac
}

say "warming the caches: one start of each"
for p in "${parts[@]}"; do run_part "$p"; done
declare -A times
say "$runs rounds of ${#parts[@]} starts, interleaved"
for _ in $(seq 1 "$runs"); do
  for p in "${parts[@]}"; do
    run_part "$p"
    times[$p]="${times[$p]:-} $elapsed"
  done
done

median() { sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
read -r -a base <<< "${times[bare]}"
rows=()
for p in "${parts[@]}"; do
  read -r -a at <<< "${times[$p]}"
  med=$(printf '%s\n' "${at[@]}" | median)
  extra=$(for k in "${!at[@]}"; do echo $((at[k] - base[k])); done | median)
  ratio=$(for k in "${!at[@]}"; do awk -v a="${at[$k]}" -v b="${base[$k]}" 'BEGIN { print a / b }'; done | median)
  rows+=("| ${label[$p]} | $(awk -v us="$med" 'BEGIN { printf "%.1f ms", us / 1000 }') | $(awk -v us="$extra" 'BEGIN { printf "%+.1f ms", us / 1000 }') | $(printf '%.2f' "$ratio") |")
  echo "$p (us):${times[$p]}" >> "$work/figures.log"
done

{
  echo "## Start: where the time goes"
  echo
  echo "Measured by bench/start-parts.sh on $(date -u '+%Y-%m-%d %H:%M UTC'): $(nproc) cores${BENCH_CPUS:+ (CPUs $BENCH_CPUS)}, load average $load_before before, $(cut -d' ' -f1-3 /proc/loadavg) after."
  echo "Start to window shown under Xvfb, $runs interleaved rounds; beyond the bare window and against it are medians of each round's difference and ratio."
  echo "Further libraries: $(echo "$extra_libraries" | tr ':' '\n' | wc -l) ($(echo "$extra_libraries" | tr ':' '\n' | xargs -n1 basename | paste -sd' ' -))."
  echo
  echo "| Start | Median | Beyond the bare window | Against it |"
  echo "|---|---|---|---|"
  printf '%s\n' "${rows[@]}"
  echo
  echo '```'
  cat "$work/figures.log"
  echo '```'
} > "$work/section.md"

results=$root/bench/results.md
touch "$results"
awk -v section="$work/section.md" '
  function put() { if (!done) { while ((getline line < section) > 0) print line; print ""; done = 1 } }
  /^## / { skip = ($0 == "## Start: where the time goes"); if (!skip) put() }
  !skip { print }
  END { if (!done) { print ""; put() } }
' "$results" > "$work/results.md"
awk 'NF || !blank { print } { blank = !NF }' "$work/results.md" | sed -e :a -e '/^\n*$/{$d;N;ba' -e '}' > "$results"
echo
cat "$work/section.md"
say "written to bench/results.md"
