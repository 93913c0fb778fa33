#!/usr/bin/env bash
# Extraction of one large member against bsdtar, and the memory it takes.
#
#   bench/large-member.sh   build (Release, build-release/), prepare the data once
#                           in bench/cache/, measure, print a results.md section
#
# Settings (environment): BENCH_RUNS (alternating runs, default 5, at least 5),
# BENCH_CPUS (a taskset list both sides run on, default all this process may
# use), BENCH_SIZES_GIB (member sizes, default "1"; e.g. "1 4"), BENCH_BUILD_DIR,
# BENCH_CACHE_DIR, BENCH_JOBS (build jobs, default all cores).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

runs=${BENCH_RUNS:-5}
[ "$runs" -ge 5 ] 2>/dev/null || { echo "bench: BENCH_RUNS must be a number of at least 5" >&2; exit 2; }
build=${BENCH_BUILD_DIR:-$root/build-release}
cache=${BENCH_CACHE_DIR:-$root/bench/cache}
cores=${BENCH_CPUS:-$(taskset -pc $$ | sed 's/.*: //')}
sizes=${BENCH_SIZES_GIB:-1}
case "$build" in /*) ;; *) build=$root/$build ;; esac
case "$cache" in /*) ;; *) cache=$root/$cache ;; esac
say() { echo "bench: $*" >&2; }

bash scripts/setup.sh
say "building in $build (Release, tests off)"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELMORA_BUILD_TESTS=OFF -DVELMORA_BUILD_BENCH=ON >/dev/null
cmake --build "$build" -j "${BENCH_JOBS:-$(nproc)}" --target velmora-bench-driver velmora-bench-data velmora-release >/dev/null
driver=$build/velmora-bench-driver
mkdir -p "$cache"
cache=$(cd "$cache" && pwd)
work=$(mktemp -d "$cache/work.XXXXXX")
trap 'rm -rf "$work"' EXIT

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

fresh() { rm -rf "$1"; mkdir -p "$1"; sync; }
elapsed=0 peak_kib=0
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
median() { sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
tree_listing() { (cd "$1" && find . -mindepth 1 -printf '%y %m %s %P\n' | LC_ALL=C sort); }

load_before=$(cut -d' ' -f1-3 /proc/loadavg)
rows=() raw=()
for gib in $sizes; do
  pkg=$(package_of "$gib")
  fresh "$work/x"; "$driver" extract "$pkg" "$work/x" >>"$work/runs.log" 2>&1
  fresh "$work/u"; unzip -q "$pkg" -d "$work/u"
  if ! diff <(tree_listing "$work/x") <(tree_listing "$work/u") >/dev/null || ! cmp -s "$work/x/data.bin" "$work/u/data.bin"; then
    say "the tree of the $gib GiB member differs from unzip's"; exit 1
  fi
  rm -rf "$work/u"
  say "$gib GiB member: $runs alternating runs on cores $cores"
  ours=() theirs=() ratios=() ours_kib=() theirs_kib=()
  for _ in $(seq 1 "$runs"); do
    fresh "$work/x"; measured "$driver" extract "$pkg" "$work/x"; a=$elapsed; ours_kib+=("$peak_kib")
    fresh "$work/x"; measured bsdtar -xf "$pkg" -C "$work/x"; b=$elapsed; theirs_kib+=("$peak_kib")
    ours+=("$a"); theirs+=("$b"); ratios+=("$(awk -v a="$a" -v b="$b" 'BEGIN { printf "%.4f", a / b }')")
  done
  mo=$(printf '%s\n' "${ours[@]}" | median); mt=$(printf '%s\n' "${theirs[@]}" | median)
  r=$(printf '%s\n' "${ratios[@]}" | median)
  po=$(printf '%s\n' "${ours_kib[@]}" | median); pt=$(printf '%s\n' "${theirs_kib[@]}" | median)
  goal=$([ "$gib" -le 2 ] && echo 0.5 || echo 0.75)
  met=$(awk -v v="$r" -v g="$goal" 'BEGIN { exit !(v <= g) }' && echo yes || echo NO)
  rows+=("| Extraction alone, one member of $gib GiB (vs bsdtar -xf) | $(awk -v u="$mo" 'BEGIN { printf "%.3f s", u / 1e6 }') | $(awk -v u="$mt" 'BEGIN { printf "%.3f s", u / 1e6 }') | $r | ≤ $goal | $met |")
  rows+=("| Peak RSS of that extraction (/usr/bin/time %M; vs bsdtar -xf) | $(awk -v k="$po" 'BEGIN { printf "%.1f MiB", k / 1024 }') | $(awk -v k="$pt" 'BEGIN { printf "%.1f MiB", k / 1024 }') | - | bounded (no growth with the member) | - |")
  raw+=("$gib GiB ours(us): ${ours[*]}" "$gib GiB bsdtar(us): ${theirs[*]}" "$gib GiB ours peak (KiB): ${ours_kib[*]}" "$gib GiB bsdtar peak (KiB): ${theirs_kib[*]}")
done
load_after=$(cut -d' ' -f1-3 /proc/loadavg)

echo "## One large member"
echo
echo "Measured by bench/large-member.sh on $(date -u '+%Y-%m-%d %H:%M') UTC: cores $cores of $(nproc) ($(grep -m1 'model name' /proc/cpuinfo | sed 's/.*: //')), both sides under taskset; load average $load_before before, $load_after after (the machine is shared: figures measured under that load)."
echo "Times are medians of $runs alternating runs (ours, bsdtar, ...); the ratio is the median of the per-pair ratios. The tree was checked equal to unzip's (types, permission bits, sizes, bytes)."
echo
echo "| Measure | Ours | Theirs | Figure | Goal | Met |"
echo "|---|---|---|---|---|---|"
printf '%s\n' "${rows[@]}"
echo
echo '```'
printf '%s\n' "${raw[@]}"
echo '```'
