#!/usr/bin/env bash
# Peak memory of extracting an archive of many small members, per member beyond
# the central directory itself, against bsdtar.
#
#   bench/many-members.sh   build (Release, build-release/), prepare the data once
#                           in bench/cache/, measure, print a results.md section
#
# Settings (environment): BENCH_RUNS (runs, default 5, at least 5), BENCH_CPUS
# (a taskset list both sides run on, default all this process may use),
# BENCH_MEMBERS (default 200000), BENCH_BUILD_DIR, BENCH_CACHE_DIR, BENCH_JOBS.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

runs=${BENCH_RUNS:-5}
[ "$runs" -ge 5 ] 2>/dev/null || { echo "bench: BENCH_RUNS must be a number of at least 5" >&2; exit 2; }
build=${BENCH_BUILD_DIR:-$root/build-release}
cache=${BENCH_CACHE_DIR:-$root/bench/cache}
cores=${BENCH_CPUS:-$(taskset -pc $$ | sed 's/.*: //')}
count=${BENCH_MEMBERS:-200000}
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

# package_of NAME FILES: an installation of FILES small files (about 100 bytes each), packed.
package_of() {
  local dir=$cache/releases/$1
  if [ ! -s "$dir/Velmora-1.0.0.zip" ]; then
    say "preparing a package of $2 files (once)"
    rm -rf "$dir" "$cache/tree-$1"
    "$build/velmora-bench-data" tree "$cache/tree-$1" "$2" $(( $2 * 100 ))
    "$build/velmora-release" --releases "$dir" full "$cache/tree-$1" 1.0.0 >/dev/null
    rm -rf "$cache/tree-$1"
  fi
  echo "$dir/Velmora-1.0.0.zip"
}
# The central directory's size, from the end record.
directory_bytes() {
  python3 -c 'import sys, zipfile, os
z = zipfile.ZipFile(sys.argv[1]); print(os.path.getsize(sys.argv[1]) - z.start_dir - 22 - len(z.comment))' "$1"
}
fresh() { rm -rf "$1"; mkdir -p "$1"; sync; }
peak_of() {
  taskset -c "$cores" /usr/bin/time -f '%M' -o "$work/peak" "$@" >>"$work/runs.log" 2>&1 || {
    say "failed: $*"; tail -n 20 "$work/runs.log" >&2; exit 1; }
  tail -n 1 "$work/peak"
}
median() { sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
tree_listing() { (cd "$1" && find . -mindepth 1 -printf '%y %m %s %P\n' | LC_ALL=C sort); }

load_before=$(cut -d' ' -f1-3 /proc/loadavg)
many=$(package_of "many$count" "$count")
few=$(package_of few10 10)
fresh "$work/x"; "$driver" extract "$many" "$work/x" >>"$work/runs.log" 2>&1
fresh "$work/u"; unzip -q "$many" -d "$work/u"
if ! diff <(tree_listing "$work/x") <(tree_listing "$work/u") >/dev/null || ! diff -r "$work/x" "$work/u" >/dev/null; then
  say "the tree of $count members differs from unzip's"; exit 1
fi
rm -rf "$work/u"
say "$runs runs each: ours on $count members (all threads, one thread) and on 10, bsdtar on $count"
# The 10-member package is extracted on one thread, as every small one is: the
# per-member figure compares one-thread runs, so that no thread's buffers count.
ours=() one=() base=() theirs=()
for _ in $(seq 1 "$runs"); do
  fresh "$work/x"; ours+=("$(peak_of "$driver" extract "$many" "$work/x")")
  fresh "$work/x"; one+=("$(peak_of "$driver" extract "$many" "$work/x" 1)")
  fresh "$work/x"; base+=("$(peak_of "$driver" extract "$few" "$work/x")")
  fresh "$work/x"; theirs+=("$(peak_of bsdtar -xf "$many" -C "$work/x")")
done
load_after=$(cut -d' ' -f1-3 /proc/loadavg)
po=$(printf '%s\n' "${ours[@]}" | median); p1=$(printf '%s\n' "${one[@]}" | median); pb=$(printf '%s\n' "${base[@]}" | median)
pt=$(printf '%s\n' "${theirs[@]}" | median)
dir=$(directory_bytes "$many")
per=$(awk -v o="$p1" -v b="$pb" -v d="$dir" -v n="$count" 'BEGIN { printf "%.0f", ((o - b) * 1024 - d) / n }')
mib() { awk -v k="$1" 'BEGIN { printf "%.1f MiB", k / 1024 }'; }

echo "## Many members"
echo
echo "Measured by bench/many-members.sh on $(date -u '+%Y-%m-%d %H:%M') UTC: cores $cores of $(nproc), both sides under taskset; load average $load_before before, $load_after after (the machine is shared)."
echo "Peak RSS by /usr/bin/time %M, medians of $runs runs; the tree was checked equal to unzip's. Per member: (the one-thread peak − the peak of a 10-member package − the central directory's $(awk -v d="$dir" 'BEGIN { printf "%.1f MiB", d / 1048576 }')) / $count."
echo
echo "| Measure | Ours | Theirs | Figure | Goal | Met |"
echo "|---|---|---|---|---|---|"
echo "| Peak RSS, extraction of $count members (vs bsdtar -xf) | $(mib "$po") | $(mib "$pt") | $(mib "$po") | ≤ 40 MiB | $(awk -v k="$po" 'BEGIN { exit !(k <= 40 * 1024) }' && echo yes || echo NO) |"
echo "| Peak RSS of the same on one thread | $(mib "$p1") | - | $(mib "$p1") | - | - |"
echo "| Memory per member beyond the central directory | $per B | - | $per B | ≤ 150 B | $(awk -v p="$per" 'BEGIN { exit !(p <= 150) }' && echo yes || echo NO) |"
echo
echo '```'
echo "$count members ours (KiB): ${ours[*]}"
echo "$count members ours, one thread (KiB): ${one[*]}"
echo "10 members ours (KiB): ${base[*]}"
echo "$count members bsdtar (KiB): ${theirs[*]}"
echo "central directory (bytes): $dir"
echo '```'
