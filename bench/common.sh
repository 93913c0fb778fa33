# shellcheck shell=bash
# What the benchmark scripts share: their settings, the Release build, the
# header line and the result tables. Sourced first thing by each script:
#
#   source "$(dirname "$0")/common.sh"
#
# Sourcing it re-runs the script under taskset when BENCH_CPUS is set, moves to
# the repository's root (root) and reads the common settings (environment):
#   BENCH_CPUS       a taskset list of the CPUs the whole run may use (default all;
#                    BENCH_PINNED marks the run that is already pinned)
#   BENCH_BUILD_DIR  the Release build (build), default build-release/
#   BENCH_CACHE_DIR  the prepared data (cache), default bench/cache/; both relative
#                    to the repository unless absolute
#   BENCH_JOBS       build jobs, default VELMORA_JOBS, else all cores
#   BENCH_PORT_BASE  where the script's services listen (port_at OFFSET), default
#                    free ports
#   BENCH_DISPLAY    the display Xvfb takes (start_display), such as :57; default
#                    a free one
# BENCH_RUNS is read by bench_runs, with each script's default and minimum.
# The functions below write to $work (bench_work) and collect table rows in rows.
set -euo pipefail
if [ -n "${BENCH_CPUS:-}" ] && [ -z "${BENCH_PINNED:-}" ]; then
  exec env BENCH_PINNED=1 taskset -c "$BENCH_CPUS" bash "$0" "$@"
fi
cd "$(dirname "$0")/.."
root=$(pwd)

say() { echo "bench: $*" >&2; }

build=${BENCH_BUILD_DIR:-$root/build-release}
cache=${BENCH_CACHE_DIR:-$root/bench/cache}
case "$build" in /*) ;; *) build=$root/$build ;; esac
case "$cache" in /*) ;; *) cache=$root/$cache ;; esac
port_base=${BENCH_PORT_BASE:-0}
[[ "$port_base" =~ ^[0-9]+$ ]] || { echo "bench: BENCH_PORT_BASE must be a port number" >&2; exit 2; }
display=${BENCH_DISPLAY:-}
[ -z "$display" ] || [[ "$display" =~ ^:[0-9]+$ ]] || { echo "bench: BENCH_DISPLAY must look like :57" >&2; exit 2; }

# bench_runs DEFAULT MINIMUM: runs, from BENCH_RUNS.
bench_runs() {
  runs=${BENCH_RUNS:-$1}
  if ! [ "$runs" -ge "$2" ] 2>/dev/null; then
    if [ "$2" -gt 1 ]; then
      echo "bench: BENCH_RUNS must be a number of at least $2" >&2
    else
      echo "bench: BENCH_RUNS must be a number" >&2
    fi
    exit 2
  fi
}

# port_at OFFSET: BENCH_PORT_BASE + OFFSET, or 0 (a free port) without it.
port_at() { [ "$port_base" = 0 ] && echo 0 || echo $((port_base + $1)); }

load_average() { cut -d' ' -f1-3 /proc/loadavg; }

# bench_build TARGET...: the packages, then TARGET... in the Release build.
# The load average once it is done (load_before) opens the header line.
bench_build() {
  bash scripts/setup.sh
  say "building in $build (Release, tests off)"
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELMORA_BUILD_TESTS=OFF -DVELMORA_BUILD_BENCH=ON >/dev/null
  cmake --build "$build" -j "${BENCH_JOBS:-${VELMORA_JOBS:-$(nproc)}}" --target "$@" >/dev/null
  load_before=$(load_average)
}

# bench_header SCRIPT: "Measured by bench/SCRIPT on ...": the date, the cores
# (and the CPUs given), the CPU model, the memory and the load average before
# and now.
bench_header() {
  echo "Measured by bench/$1 on $(date -u '+%Y-%m-%d %H:%M UTC'): $(nproc) cores${BENCH_CPUS:+ (CPUs $BENCH_CPUS)} ($(grep -m1 'model name' /proc/cpuinfo | sed 's/.*: //')), $(free -g | awk '/^Mem:/ { print $2 }') GiB memory; load average $load_before before the run, $(load_average) after."
}

# bench_work [DIR]: a fresh work folder under DIR or the temporary folder (work), removed at the end with
# the processes in pids and the one measured process of the moment in child.
pids=()
child=""
bench_work() {
  if [ $# -gt 0 ]; then work=$(mktemp -d "$1/work.XXXXXX"); else work=$(mktemp -d); fi
  trap bench_cleanup EXIT
  trap 'exit 130' INT TERM
}
bench_cleanup() {
  local pid
  for pid in $child "${pids[@]}"; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}

# bench_tls: the local CA and the service's certificate for localhost, in tls.
bench_tls() {
  tls=$cache/tls
  bash scripts/make_local_ca.sh "$tls" "Velmora bench CA"
}

# wait_for_line FILE PATTERN: the first line of FILE matching PATTERN, once it is there.
wait_for_line() {
  local line=""
  for _ in $(seq 1 100); do
    line=$(grep -m1 "$2" "$1" || true)
    [ -n "$line" ] && { echo "$line"; return 0; }
    sleep 0.1
  done
  return 1
}

# fresh DIR: DIR empty, and earlier runs' writes on disk, so no run pays for another's.
fresh() { rm -rf "$1"; mkdir -p "$1"; sync; }
# tree_listing DIR: every entry's type, permission bits and size, sorted.
tree_listing() { (cd "$1" && find . -mindepth 1 -printf '%y %m %s %P\n' | LC_ALL=C sort); }

# ---------------------------------------------------------------- the display
# start_display: an Xvfb (on BENCH_DISPLAY or a free display) for this run; DISPLAY set.
start_display() {
  if [ -n "$display" ]; then
    # Xvfb tells the display it serves once it accepts connections.
    Xvfb "$display" -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$work/display" 2>>"$work/runs.log" &
  else
    Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$work/display" 2>>"$work/runs.log" &
  fi
  pids+=($!)
  for _ in $(seq 1 100); do [ -s "$work/display" ] && break; sleep 0.05; done
  [ -s "$work/display" ] || { say "Xvfb did not start${display:+ on $display}"; tail -n 5 "$work/runs.log" >&2; exit 1; }
  DISPLAY=:$(head -n 1 "$work/display")
  export DISPLAY
}

elapsed=0
# time_to_window CMD...: from the start of CMD to a visible window of its process
# (elapsed, µs). Now and then Xvfb turns a connection away while the polling
# xdotool calls come and go ("could not connect to display"); such a start is
# measured again.
time_to_window() {
  local t0 t1 waited shown
  for _ in 1 2 3; do
    waited=0
    shown=1
    t0=${EPOCHREALTIME/./}
    "$@" >"$work/start-out.log" 2>&1 &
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
    cat "$work/start-out.log" >>"$work/runs.log"
    [ "$shown" = 1 ] && break
    grep -q "could not connect to display" "$work/start-out.log" || break
  done
  if [ "$shown" = 0 ]; then
    say "no window from $*; its output:"
    cat "$work/start-out.log" >&2
    exit 1
  fi
  elapsed=$((t1 - t0))
}

# ---------------------------------------------------------------- figures and tables
# median: the median of the numbers on stdin, one a line.
median() { sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
# median_of NUMBER...
median_of() { printf '%s\n' "$@" | median; }
ratio_of() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.4f", a / b }'; }
# ratio_median "OURS..." "THEIRS...": the median of the per-pair ratios ours / theirs.
ratio_median() {
  local -a as bs
  local k
  read -r -a as <<< "$1"
  read -r -a bs <<< "$2"
  for k in "${!as[@]}"; do ratio_of "${as[$k]}" "${bs[$k]}"; echo; done | median
}
seconds() { awk -v us="$1" 'BEGIN { printf "%.3f s", us / 1e6 }'; }
mib_of() { awk -v k="$1" 'BEGIN { printf "%.1f MiB", k / 1024 }'; }
# at_most VALUE GOAL: yes or NO.
at_most() { awk -v v="$1" -v g="$2" 'BEGIN { exit !(v <= g) }' && echo yes || echo NO; }

# table_row CELL...: | CELL | CELL | ... |
table_row() {
  local line="|" cell
  for cell in "$@"; do line+=" $cell |"; done
  echo "$line"
}
# table_head TITLE...: the title row and the row under it.
table_head() {
  table_row "$@"
  printf '|'; printf -- '---|%.0s' "$@"; echo
}
rows=()
# add_row MEASURE OURS THEIRS FIGURE GOAL MET: a row of the results table, and a line on stderr.
add_row() { rows+=("$(table_row "$@")"); say "$1: $4 (goal $5: $6)"; }
# result_table: the results table of the rows collected.
result_table() {
  table_head Measure Ours Theirs Figure Goal Met
  printf '%s\n' "${rows[@]}"
}
# raw_figures FILE: FILE's lines as a code block.
raw_figures() {
  echo '```'
  cat "$1"
  echo '```'
}

# write_section TITLE FILE: FILE (a section headed "## TITLE") into bench/results.md,
# in place of an earlier one and before the other scripts' sections, one blank
# line between parts.
write_section() {
  local results=$root/bench/results.md
  touch "$results"
  awk -v title="## $1" -v section="$2" '
    function put() { if (!done) { while ((getline line < section) > 0) print line; print ""; done = 1 } }
    /^## / { skip = ($0 == title); if (!skip) put() }
    !skip { print }
    END { if (!done) { print ""; put() } }
  ' "$results" > "$work/results.md"
  awk 'NF || !blank { print } { blank = !NF }' "$work/results.md" | sed -e :a -e '/^\n*$/{$d;N;ba' -e '}' > "$results"
}
