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
# Xvfb takes, such as :57; default a free one), BENCH_BUILD_DIR, BENCH_JOBS (see
# bench/common.sh).
# shellcheck source=bench/common.sh
source "$(dirname "$0")/common.sh"
bench_runs 20 1

bench_build velmora-launcher velmora-bench-window

bench_work
start_display

# The libraries the launcher loads that the bare window does not, by path.
libraries() { ldd "$1" | awk '$2 == "=>" && $3 ~ /^\// { print $3 }' | sort -u; }
extra_libraries=$(comm -23 <(libraries "$build/velmora-launcher") <(libraries "$build/velmora-bench-window") | paste -sd: -)
[ -n "$extra_libraries" ] || { say "the launcher links nothing beyond the bare window"; exit 1; }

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

read -r -a base <<< "${times[bare]}"
for p in "${parts[@]}"; do
  read -r -a at <<< "${times[$p]}"
  med=$(median_of "${at[@]}")
  extra=$(for k in "${!at[@]}"; do echo $((at[k] - base[k])); done | median)
  ratio=$(ratio_median "${times[$p]}" "${times[bare]}")
  rows+=("$(table_row "${label[$p]}" "$(awk -v us="$med" 'BEGIN { printf "%.1f ms", us / 1000 }')" \
    "$(awk -v us="$extra" 'BEGIN { printf "%+.1f ms", us / 1000 }')" "$(printf '%.2f' "$ratio")")")
  echo "$p (us):${times[$p]}" >> "$work/figures.log"
done

{
  echo "## Start: where the time goes"
  echo
  bench_header start-parts.sh
  echo "Start to window shown under Xvfb, $runs interleaved rounds; beyond the bare window and against it are medians of each round's difference and ratio."
  echo "Further libraries: $(echo "$extra_libraries" | tr ':' '\n' | wc -l) ($(echo "$extra_libraries" | tr ':' '\n' | xargs -n1 basename | paste -sd' ' -))."
  echo
  table_head Start Median "Beyond the bare window" "Against it"
  printf '%s\n' "${rows[@]}"
  echo
  raw_figures "$work/figures.log"
} > "$work/section.md"

write_section "Start: where the time goes" "$work/section.md"
echo
cat "$work/section.md"
say "written to bench/results.md"
