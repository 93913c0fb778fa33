#!/usr/bin/env bash
# Peak memory of extracting an archive of many small members, per member beyond
# the central directory itself, against bsdtar.
#
#   bench/many-members.sh   build (Release, build-release/), prepare the data once
#                           in bench/cache/, measure, print a results.md section
#
# Settings (environment): BENCH_RUNS (runs, default 5, at least 5), BENCH_CPUS
# (a taskset list the whole run and both sides run on, default all this process
# may use), BENCH_MEMBERS (default 200000), BENCH_BUILD_DIR, BENCH_CACHE_DIR,
# BENCH_JOBS (see bench/common.sh).
# shellcheck source=bench/common.sh
source "$(dirname "$0")/common.sh"
bench_runs 5 5
cores=${BENCH_CPUS:-$(taskset -pc $$ | sed 's/.*: //')}
count=${BENCH_MEMBERS:-200000}

bench_build velmora-bench-driver velmora-bench-data velmora-release
driver=$build/velmora-bench-driver
mkdir -p "$cache"
cache=$(cd "$cache" && pwd)
bench_work "$cache"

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
peak_of() {
  taskset -c "$cores" /usr/bin/time -f '%M' -o "$work/peak" "$@" >>"$work/runs.log" 2>&1 || {
    say "failed: $*"; tail -n 20 "$work/runs.log" >&2; exit 1; }
  tail -n 1 "$work/peak"
}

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
po=$(median_of "${ours[@]}"); p1=$(median_of "${one[@]}"); pb=$(median_of "${base[@]}")
pt=$(median_of "${theirs[@]}")
dir=$(directory_bytes "$many")
add_row "Peak RSS, extraction of $count members (vs bsdtar -xf)" "$(mib_of "$po")" "$(mib_of "$pt")" "$(mib_of "$po")" \
  "≤ 40 MiB" "$(at_most "$po" $((40 * 1024)))"
add_row "Peak RSS of the same on one thread" "$(mib_of "$p1")" - "$(mib_of "$p1")" - -
per=$(awk -v o="$p1" -v b="$pb" -v d="$dir" -v n="$count" 'BEGIN { printf "%.0f", ((o - b) * 1024 - d) / n }')
add_row "Memory per member beyond the central directory" "$per B" - "$per B" "≤ 150 B" "$(at_most "$per" 150)"
printf '%s\n' "$count members ours (KiB): ${ours[*]}" "$count members ours, one thread (KiB): ${one[*]}" \
  "10 members ours (KiB): ${base[*]}" "$count members bsdtar (KiB): ${theirs[*]}" "central directory (bytes): $dir" \
  > "$work/figures.log"

echo "## Many members"
echo
echo "$(bench_header many-members.sh) Both sides under taskset on cores $cores (the machine is shared)."
echo "Peak RSS by /usr/bin/time %M, medians of $runs runs; the tree was checked equal to unzip's. Per member: (the one-thread peak − the peak of a 10-member package − the central directory's $(awk -v d="$dir" 'BEGIN { printf "%.1f MiB", d / 1048576 }')) / $count."
echo
result_table
echo
raw_figures "$work/figures.log"
