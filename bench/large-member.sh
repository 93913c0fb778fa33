#!/usr/bin/env bash
# Extraction of one large member against bsdtar, and the memory it takes.
#
#   bench/large-member.sh   build (Release, build-release/), prepare the data once
#                           in bench/cache/, measure, print a results.md section
#
# Settings (environment): BENCH_RUNS (alternating runs, default 5, at least 5),
# BENCH_CPUS (a taskset list the whole run and both sides run on, default all
# this process may use), BENCH_SIZES_GIB (member sizes, default "1"; e.g. "1 4"), BENCH_BUILD_DIR,
# BENCH_CACHE_DIR, BENCH_JOBS (build jobs, default all cores; see bench/common.sh).
# shellcheck source=bench/common.sh
source "$(dirname "$0")/common.sh"
bench_runs 5 5
cores=${BENCH_CPUS:-$(taskset -pc $$ | sed 's/.*: //')}
sizes=${BENCH_SIZES_GIB:-1}

bench_build velmora-bench-driver velmora-bench-data velmora-release
driver=$build/velmora-bench-driver
mkdir -p "$cache"
cache=$(cd "$cache" && pwd)
bench_work "$cache"

# A package of Velmora.exe and one text-like member of GIB GiB (deflates to about a third).
package_of() {
  local gib=$1 dir=$cache/releases/large$1
  if [ ! -s "$dir/Velmora-1.0.0.zip" ]; then
    say "preparing a package with one member of $gib GiB (once)"
    rm -rf "$dir" "$cache/tree-large$gib"
    mkdir -p "$cache/tree-large$gib"
    printf 'program' > "$cache/tree-large$gib/Velmora.exe"
    "$build/velmora-bench-data" text "$cache/tree-large$gib/data.bin" $((gib * 1024 * 1024 * 1024)) 7
    "$build/velmora-release" --releases "$dir" full "$cache/tree-large$gib" 1.0.0 >/dev/null
    rm -rf "$cache/tree-large$gib"
  fi
  echo "$dir/Velmora-1.0.0.zip"
}

peak_kib=0
# measured CMD...: runs CMD on the cores; sets elapsed (µs) and peak_kib (its peak RSS).
measured() {
  local t0 t1
  t0=${EPOCHREALTIME/./}
  if ! taskset -c "$cores" /usr/bin/time -f '%M' -o "$work/peak" "$@" >>"$work/runs.log" 2>&1; then
    say "failed: $*"; tail -n 20 "$work/runs.log" >&2; exit 1
  fi
  t1=${EPOCHREALTIME/./}
  elapsed=$((t1 - t0))
  peak_kib=$(tail -n 1 "$work/peak")
}

: > "$work/figures.log"
for gib in $sizes; do
  pkg=$(package_of "$gib")
  fresh "$work/x"; "$driver" extract "$pkg" "$work/x" >>"$work/runs.log" 2>&1
  fresh "$work/u"; unzip -q "$pkg" -d "$work/u"
  if ! diff <(tree_listing "$work/x") <(tree_listing "$work/u") >/dev/null || ! cmp -s "$work/x/data.bin" "$work/u/data.bin"; then
    say "the tree of the $gib GiB member differs from unzip's"; exit 1
  fi
  rm -rf "$work/u"
  say "$gib GiB member: $runs alternating runs on cores $cores"
  ours=() theirs=() ours_kib=() theirs_kib=()
  for _ in $(seq 1 "$runs"); do
    fresh "$work/x"; measured "$driver" extract "$pkg" "$work/x"; a=$elapsed; ours_kib+=("$peak_kib")
    fresh "$work/x"; measured bsdtar -xf "$pkg" -C "$work/x"; b=$elapsed; theirs_kib+=("$peak_kib")
    ours+=("$a"); theirs+=("$b")
  done
  r=$(ratio_median "${ours[*]}" "${theirs[*]}")
  goal=$([ "$gib" -le 2 ] && echo 0.5 || echo 0.75)
  add_row "Extraction alone, one member of $gib GiB (vs bsdtar -xf)" "$(seconds "$(median_of "${ours[@]}")")" \
    "$(seconds "$(median_of "${theirs[@]}")")" "$r" "≤ $goal" "$(at_most "$r" "$goal")"
  add_row "Peak RSS of that extraction (/usr/bin/time %M; vs bsdtar -xf)" "$(mib_of "$(median_of "${ours_kib[@]}")")" \
    "$(mib_of "$(median_of "${theirs_kib[@]}")")" - "bounded (no growth with the member)" -
  printf '%s\n' "$gib GiB ours(us): ${ours[*]}" "$gib GiB bsdtar(us): ${theirs[*]}" "$gib GiB ours peak (KiB): ${ours_kib[*]}" \
    "$gib GiB bsdtar peak (KiB): ${theirs_kib[*]}" >> "$work/figures.log"
done

echo "## One large member"
echo
echo "$(bench_header large-member.sh) Both sides under taskset on cores $cores (the machine is shared: figures measured under that load)."
echo "Times are medians of $runs alternating runs (ours, bsdtar, ...); the ratio is the median of the per-pair ratios. The tree was checked equal to unzip's (types, permission bits, sizes, bytes)."
echo
result_table
echo
raw_figures "$work/figures.log"
