#!/usr/bin/env bash
# Benchmarks: the launcher's provisioning and start against curl, unzip, find
# and a bare Qt window, side by side on this machine.
#
#   bench/run.sh            build (Release, build-release/), prepare the data once
#                           in bench/cache/, measure, print the table and write
#                           bench/results.md
#
# Settings (environment): BENCH_RUNS (alternating runs per measure, default 5,
# at least 5), BENCH_BUILD_DIR, BENCH_CACHE_DIR, BENCH_JOBS (build jobs; see
# bench/common.sh), BENCH_ROWS (the groups to measure, a comma-separated subset of
# install,reinstall,extract,files50k,integrity,memory,resume,start; default all; a subset
# writes bench/results-partial.md instead of bench/results.md).
# On a shared machine: BENCH_CPUS (a taskset list of the CPUs the whole run may
# use; default all), BENCH_TWO_CPUS (the two CPUs of the two-core rows; default
# the first two the run may use), BENCH_PORT_BASE (the three services listen
# there and on the two ports after it; default: free ports), BENCH_DISPLAY (the
# display number Xvfb takes for the start rows, such as :57; default: a free one).
# Exits 0 when every measure ran, whether or not its goal was met; non-zero when
# something could not be measured.
# shellcheck source=bench/common.sh
source "$(dirname "$0")/common.sh"
bench_runs 5 5
all_rows=install,reinstall,extract,files50k,integrity,memory,resume,start
wanted=${BENCH_ROWS:-$all_rows}
wants() { case ",$wanted," in *",$1,"*) return 0 ;; *) return 1 ;; esac; }

bench_build velmora-bench-driver velmora-bench-data velmora-bench-window velmora-service velmora-release velmora-launcher

driver=$build/velmora-bench-driver
mib=$((1024 * 1024))
# Text-like files deflate to about a third and random ones not at all, so a tree
# of BYTES packs to about 0.676 * BYTES; the content is sized for the package wanted.
content_for_package() { echo $(( $1 * 1000 / 676 )); }

# ---------------------------------------------------------------- data, once
mkdir -p "$cache"
cache=$(cd "$cache" && pwd)

if [ ! -s "$cache/tls/ca.pem" ]; then say "making a local CA and a certificate for localhost"; fi
bench_tls

# make_release NAME FILES PACKAGE_BYTES: releases/NAME/Velmora-1.0.0.zip, of a
# tree of FILES files sized to give about PACKAGE_BYTES.
make_release() {
  local name=$1 files=$2 package_bytes=$3
  local dir=$cache/releases/$name stamp="$1 $2 $3 v2"
  if [ -f "$dir/.done" ] && [ "$(cat "$dir/.done")" = "$stamp" ] && [ -s "$dir/Velmora-1.0.0.zip" ]; then return; fi
  say "preparing release $name ($files files, package of about $((package_bytes / mib)) MiB; once)"
  rm -rf "$dir" "$cache/tree-$name"
  "$build/velmora-bench-data" tree "$cache/tree-$name" "$files" "$(content_for_package "$package_bytes")"
  "$build/velmora-release" --releases "$dir" full "$cache/tree-$name" 1.0.0 >/dev/null
  rm -rf "$cache/tree-$name"
  echo "$stamp" > "$dir/.done"
}
# Only what the groups asked for is prepared.
make_release full512 2000 $((512 * mib))
if wants memory; then
  make_release mem64 2000 $((64 * mib))
  make_release mem1g 2000 $((1024 * mib))
fi
# Many small files: about 2.3 KiB a file.
if wants files50k; then make_release files50k 50000 $((112 * mib)); fi

integrity=$cache/integrity-20000
if wants integrity && [ ! -f "$integrity/.done" ]; then
  say "preparing an installation with 20,000 files under _internal (once)"
  rm -rf "$integrity"
  "$build/velmora-bench-data" integrity "$integrity" 20000
  touch "$integrity/.done"
fi

# ---------------------------------------------------------------- services
bench_work "$cache"

# start_service NAME OFFSET: serves releases/NAME on BENCH_PORT_BASE + OFFSET
# (a free port without it); sets origin_NAME and log_NAME.
start_service() {
  local name=$1 log=$work/service-$1.log origin="" line port
  port=$(port_at "$2")
  : > "$log"
  "$build/velmora-service" --cert "$tls/service.pem" --key "$tls/service.key" --releases "$cache/releases/$name" \
    --db "$work/accounts-$name.db" --log-ranges --port "$port" >>"$log" 2>&1 &
  pids+=($!)
  line=$(wait_for_line "$log" '^velmora-service listening on ') ||
    { say "velmora-service for $name did not start:"; cat "$log" >&2; exit 1; }
  origin=${line##* }
  printf -v "origin_$name" '%s' "$origin"
  printf -v "log_$name" '%s' "$log"
  # The service computes a package's digest on first use; that is not part of any run.
  curl -sS --fail --cacert "$tls/ca.pem" -I "$origin/api/version/download/1.0.0" >/dev/null
}
start_service full512 0
if wants memory; then
  start_service mem64 1
  start_service mem1g 2
fi

mkdir -p "$work/home" "$work/tmp"
registry=$work/registry.json
# install_env ORIGIN DIR: the launcher's environment for an installation into DIR.
install_env() {
  printf '{"Software\\\\Velmora": {"MainProgramPath": "%s"}}\n' "$2" > "$registry"
  run_env=(env VELMORA_SERVER_URL="$1" SSL_CERT_FILE="$tls/ca.pem" VELMORA_REGISTRY_FILE="$registry"
    HOME="$work/home" TEMP="$work/tmp")
}

# timed CMD...: runs CMD, its output to the run log; sets elapsed (µs). Fails the bench when CMD fails.
timed() {
  local t0 t1
  t0=${EPOCHREALTIME/./}
  if ! "$@" >>"$work/runs.log" 2>&1; then
    say "failed: $*"; tail -n 20 "$work/runs.log" >&2; exit 1
  fi
  t1=${EPOCHREALTIME/./}
  elapsed=$((t1 - t0))
}

# compare NAME OURS_FN THEIRS_FN COUNT: alternating runs; sets med_ours, med_theirs (µs) and ratio (median of pair ratios).
compare() {
  local name=$1 ours=$2 theirs=$3 count=$4 i a b
  local -a as=() bs=()
  say "$name: $count alternating runs"
  for i in $(seq 1 "$count"); do
    "$ours"; a=$elapsed
    "$theirs"; b=$elapsed
    as+=("$a"); bs+=("$b")
  done
  med_ours=$(median_of "${as[@]}")
  med_theirs=$(median_of "${bs[@]}")
  ratio=$(ratio_median "${as[*]}" "${bs[*]}")
  printf '%s ours(us): %s\n%s theirs(us): %s\n' "$name" "${as[*]}" "$name" "${bs[*]}" >> "$work/figures.log"
}

# same_tree_as_unzip PACKAGE DIR WHAT: DIR holds what unzip writes from PACKAGE (types, modes, bytes).
same_tree_as_unzip() {
  fresh "$work/unzipped"
  unzip -q "$1" -d "$work/unzipped"
  if ! diff <(tree_listing "$2") <(tree_listing "$work/unzipped") >"$work/tree.diff" || ! diff -r "$2" "$work/unzipped" >>"$work/tree.diff"; then
    say "$3: the tree differs from unzip's:"; head -n 20 "$work/tree.diff" >&2; exit 1
  fi
  rm -rf "$work/unzipped"
}
trees_checked=()

# ---------------------------------------------------------------- 1. full install
pkg512=$cache/releases/full512/Velmora-1.0.0.zip
url512=$origin_full512/api/version/download/1.0.0
if wants install; then
install_ours() {
  fresh "$work/install"
  install_env "$origin_full512" "$work/install"
  timed "${run_env[@]}" "$driver" install
  [ -f "$work/install/Velmora.exe" ] || { say "install left no Velmora.exe"; exit 1; }
}
curl_unzip() { curl -sS --fail --cacert "$tls/ca.pem" -o "$work/theirs/package.zip" "$url512" && unzip -q "$work/theirs/package.zip" -d "$work/theirs/tree"; }
install_theirs() {
  fresh "$work/theirs"
  timed curl_unzip
}
compare "full install" install_ours install_theirs "$runs"
add_row "Full install, $(( $(stat -c %s "$pkg512") / mib )) MiB package of 2,000 files (vs curl -o + unzip -q)" \
  "$(seconds "$med_ours")" "$(seconds "$med_theirs")" "$ratio" "≤ 1.05" "$(at_most "$ratio" 1.05)"
# The overlap limit: what the install costs beyond the download and the extraction themselves.
# download_then_extract [EXTRACTION]: curl -o, then the driver's extraction (by
# default as the install extracts: each file's writeback begun early and the
# volume flushed at the end), the two times summed; the package reaches the
# disk between them, untimed.
download_then_extract() {
  local fetched
  fresh "$work/theirs"
  timed curl -sS --fail --cacert "$tls/ca.pem" -o "$work/theirs/package.zip" "$url512"
  fetched=$elapsed
  # The install removes its package before its flush, so that flush never
  # writes the package: nor may this one.
  sync -f "$work/theirs/package.zip"
  mkdir -p "$work/theirs/tree"
  timed "$driver" "${1:-extract-flushed}" "$work/theirs/package.zip" "$work/theirs/tree"
  elapsed=$((fetched + elapsed))
}
compare "full install vs download and extraction" install_ours download_then_extract "$runs"
add_row "Full install, same package (vs curl -o alone + our extraction alone with the install's early writeback and flush, summed)" \
  "$(seconds "$med_ours")" "$(seconds "$med_theirs")" "$ratio" "≤ 1.15" "$(at_most "$ratio" 1.15)"
# The install's own work beyond those two, done by hand: the package removed
# and the volume flushed, as the install does before it counts as finished.
download_extract_flush() {
  local summed t0
  download_then_extract extract
  summed=$elapsed
  t0=${EPOCHREALTIME/./}
  rm -f "$work/theirs/package.zip"
  sync -f "$work/theirs/tree"
  elapsed=$((summed + ${EPOCHREALTIME/./} - t0))
}
compare "full install vs download, extraction, removal and flush" install_ours download_extract_flush "$runs"
add_row "Full install, same package (vs curl -o + our extraction without early writeback + rm of the package + sync -f: the install's whole work by hand)" \
  "$(seconds "$med_ours")" "$(seconds "$med_theirs")" "$ratio" "-" "-"
# The same on a busy machine, where a thread of ours may wait for a CPU: one
# spinning process per core, for both sides alike.
spinners=()
for _ in $(seq 1 "$(nproc)"); do
  bash -c 'while :; do :; done' &
  spinners+=($!)
  pids+=($!)
done
compare "full install vs download and extraction, every core busy" install_ours download_then_extract "$runs"
kill "${spinners[@]}" 2>/dev/null || true
wait "${spinners[@]}" 2>/dev/null || true
add_row "Full install, same package, one spinning process per core (vs curl -o alone + our extraction alone with early writeback and flush, summed, same load)" \
  "$(seconds "$med_ours")" "$(seconds "$med_theirs")" "$ratio" "≤ 1.15" "$(at_most "$ratio" 1.15)"
fresh "$work/install"
install_env "$origin_full512" "$work/install"
"${run_env[@]}" "$driver" install >>"$work/runs.log" 2>&1
rm -f "$work/install/version.txt"
same_tree_as_unzip "$pkg512" "$work/install" "full install"
trees_checked+=("full install")
rm -rf "$work/install" "$work/theirs"
fi

# ---------------------------------------------------------------- 1b. reinstall over an installation
# How a package that replaces an installation is made safe to install before
# the old one goes: proved first (listed, the space checked, every member
# inflated and checked without writing) or extracted into a folder beside it
# and swapped in. Both against the anchor that does neither (remove, then
# extract), in one run, over an installation of the same package.
if wants reinstall; then
old512=$cache/installed-512
if [ ! -f "$old512/.done" ]; then
  say "preparing an installation of the 512 MiB package (once)"
  rm -rf "$old512"; mkdir -p "$old512"
  "$driver" extract "$pkg512" "$old512" >>"$work/runs.log" 2>&1
  touch "$old512/.done"
fi
installed() { rm -rf "$work/ri"; cp -a "$old512" "$work/ri"; rm -f "$work/ri/.done"; sync; }
reinstall_plain() { installed; timed "$driver" reinstall plain "$pkg512" "$work/ri"; }
reinstall_prove() { installed; timed "$driver" reinstall prove "$pkg512" "$work/ri"; }
reinstall_stage() { installed; timed "$driver" reinstall stage "$pkg512" "$work/ri"; }
compare "reinstall, proving first vs neither" reinstall_prove reinstall_plain "$runs"
add_row "Reinstall of the $(( $(stat -c %s "$pkg512") / mib )) MiB package over its installation, proving first (list, space, inflate and check every member, then remove and extract; vs remove and extract)" \
  "$(seconds "$med_ours")" "$(seconds "$med_theirs")" "$ratio" "-" "-"
compare "reinstall, staging and swapping vs neither" reinstall_stage reinstall_plain "$runs"
add_row "Reinstall, same package, staging beside it and swapping (extract into a folder beside, swap, remove the old; vs remove and extract)" \
  "$(seconds "$med_ours")" "$(seconds "$med_theirs")" "$ratio" "-" "-"
# What proving costs by itself: one more inflation of every member, nothing written.
prove_alone() { timed "$driver" prove "$pkg512"; }
extract_alone() { fresh "$work/x"; timed "$driver" extract "$pkg512" "$work/x"; }
compare "proving alone vs extraction alone" prove_alone extract_alone "$runs"
add_row "Proving alone, same package (list, inflate and check every member, nothing written; vs our extraction alone)" \
  "$(seconds "$med_ours")" "$(seconds "$med_theirs")" "$ratio" "-" "-"
rm -rf "$work/x"
for way in prove stage; do
  installed
  "$driver" reinstall "$way" "$pkg512" "$work/ri" >>"$work/runs.log" 2>&1
  same_tree_as_unzip "$pkg512" "$work/ri" "reinstall ($way)"
done
trees_checked+=("reinstall (proving, staging)")
rm -rf "$work/ri"
fi

# ---------------------------------------------------------------- 2. extraction
cores=$(nproc)
if wants extract; then
extract_ours() { fresh "$work/x"; timed "$driver" extract "$pkg512" "$work/x"; }
extract_theirs() { fresh "$work/x"; timed unzip -q "$pkg512" -d "$work/x"; }
compare "extraction" extract_ours extract_theirs "$runs"
stretch=""
if [ "$cores" -ge 4 ]; then stretch=", stretch ≤ 0.5: $(at_most "$ratio" 0.5)"; fi
add_row "Extraction alone, same package (vs unzip -q)" "$(seconds "$med_ours")" "$(seconds "$med_theirs")" "$ratio" \
  "≤ 1.0 (stretch ≤ 0.5 with ≥ 4 cores)" "$(at_most "$ratio" 1.0)$stretch"
# The same in archive order on one thread, as on a machine without spare cores.
extract_serial() { fresh "$work/x"; timed "$driver" extract "$pkg512" "$work/x" 1; }
compare "extraction on one thread" extract_serial extract_theirs "$runs"
add_row "Extraction alone on one thread (in order; for machines without spare cores)" "$(seconds "$med_ours")" \
  "$(seconds "$med_theirs")" "$ratio" "≤ 1.0" "$(at_most "$ratio" 1.0)"
extract_bsdtar() { fresh "$work/x"; timed bsdtar -xf "$pkg512" -C "$work/x"; }
compare "extraction on one thread vs bsdtar" extract_serial extract_bsdtar "$runs"
add_row "Extraction alone on one thread (vs bsdtar -xf)" "$(seconds "$med_ours")" "$(seconds "$med_theirs")" "$ratio" \
  "≤ 0.9" "$(at_most "$ratio" 0.9)"
# Two allowed cores: the thread count must follow the CPUs the process may use.
two_cores=${BENCH_TWO_CPUS:-$(python3 -c 'import os; print(",".join(map(str, sorted(os.sched_getaffinity(0))[:2])))')}
extract_two() { fresh "$work/x"; timed taskset -c "$two_cores" "$driver" extract "$pkg512" "$work/x"; }
bsdtar_two() { fresh "$work/x"; timed taskset -c "$two_cores" bsdtar -xf "$pkg512" -C "$work/x"; }
unzip_two() { fresh "$work/x"; timed taskset -c "$two_cores" unzip -q "$pkg512" -d "$work/x"; }
compare "extraction on two cores vs bsdtar" extract_two bsdtar_two "$runs"
add_row "Extraction alone on two cores (taskset -c $two_cores, both sides; vs bsdtar -xf)" "$(seconds "$med_ours")" \
  "$(seconds "$med_theirs")" "$ratio" "≤ 0.6" "$(at_most "$ratio" 0.6)"
compare "extraction on two cores vs unzip" extract_two unzip_two "$runs"
add_row "Extraction alone on two cores (taskset -c $two_cores, both sides; vs unzip -q)" "$(seconds "$med_ours")" \
  "$(seconds "$med_theirs")" "$ratio" "-" "-"
# Once each, outside the timing: every way of extracting writes the tree unzip writes.
fresh "$work/x"; "$driver" extract "$pkg512" "$work/x" >>"$work/runs.log" 2>&1
same_tree_as_unzip "$pkg512" "$work/x" "extraction"
fresh "$work/x"; "$driver" extract "$pkg512" "$work/x" 1 >>"$work/runs.log" 2>&1
same_tree_as_unzip "$pkg512" "$work/x" "extraction on one thread"
fresh "$work/x"; taskset -c "$two_cores" "$driver" extract "$pkg512" "$work/x" >>"$work/runs.log" 2>&1
same_tree_as_unzip "$pkg512" "$work/x" "extraction on two cores"
trees_checked+=("extraction (all cores, one thread, two cores)")
rm -rf "$work/x"
fi

# ---------------------------------------------------------------- 2b. many small files
pkg50k=$cache/releases/files50k/Velmora-1.0.0.zip
if wants files50k; then
# peak_of CMD...: timed, with the peak RSS (KiB) of CMD in peak_kib.
peak_of() { timed /usr/bin/time -f %M -o "$work/peak" "$@"; peak_kib=$(tail -n 1 "$work/peak"); }
many_peaks_ours=() many_peaks_theirs=()
many_ours() { fresh "$work/x"; peak_of "$driver" extract "$pkg50k" "$work/x"; many_peaks_ours+=("$peak_kib"); }
many_theirs() { fresh "$work/x"; peak_of bsdtar -xf "$pkg50k" -C "$work/x"; many_peaks_theirs+=("$peak_kib"); }
compare "extraction of 50,000 files vs bsdtar" many_ours many_theirs "$runs"
printf 'peak 50,000 files ours (KiB): %s\npeak 50,000 files bsdtar (KiB): %s\n' "${many_peaks_ours[*]}" \
  "${many_peaks_theirs[*]}" >> "$work/figures.log"
add_row "Extraction alone, $(( $(stat -c %s "$pkg50k") / mib )) MiB package of 50,000 files, all cores (vs bsdtar -xf)" \
  "$(seconds "$med_ours")" "$(seconds "$med_theirs")" "$ratio" "≤ 0.5" "$(at_most "$ratio" 0.5)"
many_peak=$(median_of "${many_peaks_ours[@]}")
many_peak_theirs=$(median_of "${many_peaks_theirs[@]}")
add_row "Peak RSS of that extraction (/usr/bin/time %M; vs bsdtar -xf)" \
  "$(mib_of "$many_peak")" \
  "$(mib_of "$many_peak_theirs")" \
  "$(mib_of "$many_peak")" "< 64 MiB" \
  "$(awk -v k="$many_peak" 'BEGIN { exit !(k < 65536) }' && echo yes || echo NO)"
fresh "$work/x"; "$driver" extract "$pkg50k" "$work/x" >>"$work/runs.log" 2>&1
same_tree_as_unzip "$pkg50k" "$work/x" "extraction of 50,000 files"
trees_checked+=("50,000 files")
rm -rf "$work/x"
fi

# ---------------------------------------------------------------- 3. integrity check
if wants integrity; then
# Timed inside the driver: its own start (loading its libraries) is no part of
# the check. The whole process against that start is measured beside and shown.
integrity_ours() {
  "$driver" integrity-timed "$integrity" >>"$work/runs.log" 2>"$work/integrity-time" ||
    { say "failed: integrity check"; cat "$work/integrity-time" >&2; exit 1; }
  elapsed=$(sed -n 's/^elapsed_us=//p' "$work/integrity-time")
}
count_files() { (cd "$integrity" && find _internal -type f | wc -l); }
integrity_theirs() { timed count_files; }
integrity_whole() { timed "$driver" integrity "$integrity" 1.0.0; }
driver_start() { timed "$driver" none; }
integrity_ours; integrity_theirs  # warm the directory cache for both
compare "integrity check" integrity_ours integrity_theirs $((runs * 4))
add_row "Integrity check, 20,000 files in _internal, timed in the driver's process (vs find _internal -type f \\| wc -l, whole processes)" \
  "$(seconds "$med_ours")" "$(seconds "$med_theirs")" "$ratio" "≤ 1.5" "$(at_most "$ratio" 1.5)"
compare "integrity check as a whole process vs the driver's bare start" integrity_whole driver_start $((runs * 4))
add_row "The same check as a whole driver process (vs the driver's start doing nothing; the difference is the check)" \
  "$(seconds "$med_ours")" "$(seconds "$med_theirs")" "$(awk -v a="$med_ours" -v b="$med_theirs" 'BEGIN { printf "%.3f s", (a - b) / 1e6 }')" "-" "-"
fi

# ---------------------------------------------------------------- 4. memory
if wants memory; then
peak_kib=0
peak_install() {
  fresh "$work/install"
  install_env "$1" "$work/install"
  if ! /usr/bin/time -f %M -o "$work/peak" "${run_env[@]}" "$driver" install >>"$work/runs.log" 2>&1; then
    say "failed: install from $1"; tail -n 20 "$work/runs.log" >&2; exit 1
  fi
  peak_kib=$(tail -n 1 "$work/peak")
}
say "memory: $runs alternating installs of the 64 MiB and the 1 GiB package"
small=() large=()
for _ in $(seq 1 "$runs"); do
  peak_install "$origin_mem64"; small+=("$peak_kib")
  peak_install "$origin_mem1g"; large+=("$peak_kib")
done
rm -rf "$work/install"
printf 'peak 64 MiB (KiB): %s\npeak 1 GiB (KiB): %s\n' "${small[*]}" "${large[*]}" >> "$work/figures.log"
peak_small=$(median_of "${small[@]}")
peak_large=$(median_of "${large[@]}")
growth=$(ratio_of "$peak_large" "$peak_small")
mem_met=$(awk -v g="$growth" -v l="$peak_large" 'BEGIN { exit !(g <= 1.10 && l < 65536) }' && echo yes || echo NO)
pkg64=$(( $(stat -c %s "$cache/releases/mem64/Velmora-1.0.0.zip") / mib ))
pkg1g=$(( $(stat -c %s "$cache/releases/mem1g/Velmora-1.0.0.zip") / mib ))
add_row "Peak RSS of a full install, $pkg64 MiB vs $pkg1g MiB package (/usr/bin/time %M)" \
  "$(mib_of "$peak_large")" \
  "$(mib_of "$peak_small")" "$growth" \
  "1 GiB figure ≤ 1.10 × the 64 MiB one and < 64 MiB" "$mem_met"
fi

# ---------------------------------------------------------------- 5. resume
if wants resume; then
say "resume: $runs downloads killed with SIGKILL at a random point, then run again"
size512=$(stat -c %s "$pkg512")
worst=0 details=()
for i in $(seq 1 "$runs"); do
  fresh "$work/install"
  install_env "$origin_full512" "$work/install"
  package=$work/install/Velmora-1.0.0.zip
  # Somewhere between 5 % and 95 % of the package.
  threshold=$(( size512 / 100 * (5 + (RANDOM % 91)) ))
  gets_before=$(grep -c ' GET /api/version/download/1.0.0 ' "$log_full512" || true)
  "${run_env[@]}" "$driver" install >>"$work/runs.log" 2>&1 &
  child=$!
  while kill -0 "$child" 2>/dev/null; do
    held=$(stat -c %s "$package" 2>/dev/null || echo 0)
    [ "$held" -ge "$threshold" ] && break
    sleep 0.01
  done
  kill -KILL "$child" 2>/dev/null || { say "resume: the download ended before it could be killed"; exit 1; }
  wait "$child" 2>/dev/null || true
  child=""
  on_disk=$(stat -c %s "$package")
  # The service logs the killed download once it finds the connection gone,
  # which on a busy machine can come after the next run's first request.
  for _ in $(seq 1 500); do
    [ "$(grep -c ' GET /api/version/download/1.0.0 ' "$log_full512" || true)" -gt "$gets_before" ] && break
    sleep 0.02
  done
  seen=$(wc -l < "$log_full512")
  timed "${run_env[@]}" "$driver" install
  range=$(tail -n +"$((seen + 1))" "$log_full512" | grep -m1 ' GET /api/version/download/1.0.0 ' | sed -n 's/.* range=bytes=\([0-9]*\)-.*/\1/p')
  [ -n "$range" ] || range=0
  again=$(( on_disk > range ? on_disk - range : 0 ))
  # A range past what was held would leave a hole; the install's digest check would have failed.
  [ "$range" -le "$on_disk" ] || { say "resume: asked from $range with only $on_disk held"; exit 1; }
  [ "$again" -gt "$worst" ] && worst=$again
  details+=("killed at $on_disk, asked from $range")
done
rm -rf "$work/install"
printf 'resume: %s\n' "${details[@]}" >> "$work/figures.log"
add_row "Resume after SIGKILL: bytes requested again that were on disk (worst of $runs)" \
  "$worst B" "-" "$worst" "0" "$( [ "$worst" -eq 0 ] && echo yes || echo NO )"
fi

# ---------------------------------------------------------------- 6. start
if wants start; then
say "start: launcher and a bare Qt window under Xvfb"
start_display
mkdir -p "$work/start-home"
# No saved token: an empty home; an origin nothing listens on, in case anything asked.
# Both programs get the same environment.
start_env=(env HOME="$work/start-home" TEMP="$work/tmp" VELMORA_SERVER_URL=https://127.0.0.1:9
  VELMORA_REGISTRY_FILE="$work/none.json")
start_ours() { time_to_window "${start_env[@]}" "$build/velmora-launcher"; }
start_theirs() { time_to_window "${start_env[@]}" "$build/velmora-bench-window"; }
start_ours; start_theirs  # font and file caches warm for both
# A start takes a tenth of a second and varies most with the machine's load: more pairs.
compare "start" start_ours start_theirs $((runs * 8))
add_row "Start to window shown, no saved token (vs a bare Qt window)" \
  "$(seconds "$med_ours")" "$(seconds "$med_theirs")" "$ratio" "≤ 1.2" "$(at_most "$ratio" 1.2)"
fi

# ---------------------------------------------------------------- table
# Sections that other benchmark scripts wrote ("## ..." onwards, such as
# bench/service-load.sh's and bench/delta.sh's) are kept.
kept=$(sed -n '/^## /,$p' "$root/bench/results.md" 2>/dev/null || true)
results=$root/bench/results.md
[ "$wanted" = "$all_rows" ] || results=$root/bench/results-partial.md
{
  echo "# Benchmark results"
  echo
  bench_header run.sh
  echo "Times are medians of alternating runs (ours, theirs, ours, ...); each ratio is the median of the per-pair ratios ours / theirs."
  echo "$runs runs for the install, the extraction, the memory and the resume, $((runs * 4)) for the integrity check, $((runs * 8)) for the start."
  [ "$wanted" = "$all_rows" ] || echo "Only these groups were measured: $wanted."
  [ ${#trees_checked[@]} -eq 0 ] || echo "Trees checked equal to unzip's (types, permission bits, sizes, bytes): $(IFS=';'; echo "${trees_checked[*]}" | sed 's/;/, /g')."
  echo
  result_table
  echo
  echo "Raw figures (µs, KiB, bytes):"
  echo
  raw_figures "$work/figures.log"
  if [ -n "$kept" ]; then
    echo
    printf '%s\n' "$kept"
  fi
} > "$results"
echo
echo "This run, $(date -u '+%Y-%m-%d %H:%M UTC'): $cores cores, load average $load_before before, $(load_average) after"
result_table
say "written to ${results#"$root"/}"
