#!/usr/bin/env bash
# Delta updates: what an update costs on the wire with a delta package against
# the plain patch, the memory of building and applying one and of reading the
# largest index, and the time of applying it against extracting the plain patch.
#
#   bench/delta.sh          build (Release, build-release/), prepare the data once
#                           in bench/cache/delta/ (about 6 GiB on disk while it
#                           runs, 3 GiB kept), measure, print the table and write
#                           the "Delta updates" section of bench/results.md
#
# Bytes are counted from the reference service's log (--log-ranges) while the
# launcher's own provisioning updates a copy of the old installation.
# Settings (environment): BENCH_RUNS (timed pairs, default 5), BENCH_BUILD_DIR,
# BENCH_CACHE_DIR, BENCH_CPUS, BENCH_PORT_BASE (the service of each of the four
# cases listens there and on the three ports after it), BENCH_JOBS (see
# bench/common.sh). Exits non-zero when something could
# not be measured.
# shellcheck source=bench/common.sh
source "$(dirname "$0")/common.sh"
bench_runs 5 1

bench_build velmora-bench-driver velmora-bench-data velmora-service velmora-release
data=$build/velmora-bench-data driver=$build/velmora-bench-driver release=$build/velmora-release
mib=$((1024 * 1024))

mkdir -p "$cache/delta"
cache=$(cd "$cache" && pwd)
dcache=$cache/delta
bench_tls

# ---------------------------------------------------------------- data, once
# Each case: old/ and new/ installation trees (an intact base, the same in
# both, plus the files that change) and releases/ with the packages.
base=$dcache/base
if [ ! -f "$base/.done" ]; then
  rm -rf "$base"
  "$data" integrity "$base" 250
  touch "$base/.done"
fi
rewritten_file=$dcache/rewritten
prepare() {  # prepare CASE: makes the trees of CASE unless they are there
  local name=$1 dir=$dcache/$1
  [ -f "$dir/.done" ] && return
  say "preparing $name (once)"
  rm -rf "$dir"
  mkdir -p "$dir"
  cp -a "$base" "$dir/old"
  rm -f "$dir/old/.done"
  case $name in
    data1g|insert10m)
      local pak=$dcache/assets-1g.pak
      [ -s "$pak" ] || "$data" random "$pak" $((1024 * mib)) 1
      ln "$pak" "$dir/old/_internal/data-assets.pak" 2>/dev/null || cp "$pak" "$dir/old/_internal/data-assets.pak"
      cp -a "$base" "$dir/new"
      rm -f "$dir/new/.done"
      if [ "$name" = data1g ]; then
        "$data" rewrite "$pak" "$dir/new/_internal/data-assets.pak" 10 2 > "$rewritten_file"
      else
        "$data" insert "$pak" "$dir/new/_internal/data-assets.pak" $((10 * mib)) 3
      fi
      ;;
    code60m)
      "$data" code "$dir/old/_internal/engine.dll" $((60 * mib)) 4
      cp -a "$base" "$dir/new"
      rm -f "$dir/new/.done"
      "$data" code-edit "$dir/old/_internal/engine.dll" "$dir/new/_internal/engine.dll" 5
      ;;
    small2000)
      "$data" small "$dir/old" 2000 6
      cp -a "$dir/old" "$dir/new"
      "$data" small-edit "$dir/new" 20 7
      ;;
  esac
  touch "$dir/.done"
}
cases=(data1g insert10m code60m small2000)
for c in "${cases[@]}"; do prepare "$c"; done

# ---------------------------------------------------------------- packages
bench_work "$dcache"

declare -A patch_bytes delta_bytes build_s build_kib wire_bytes wire_other apply_kib ratio_of_case apply_med extract_med
for c in "${cases[@]}"; do
  dir=$dcache/$c rel=$dcache/$c/releases
  if [ ! -f "$rel/.done" ]; then
    rm -rf "$rel"
    mkdir -p "$rel"
    say "$c: velmora-release patch"
    /usr/bin/time -f "%e %M" -o "$dir/build-time" "$release" --releases "$rel" patch "$dir/old" "$dir/new" 1.0.0 1.1.0 \
      >"$dir/build.log" 2>&1 || { cat "$dir/build.log" >&2; exit 1; }
    # The manifest names the newest full package; the update never downloads it.
    "$release" --releases "$rel" full "$base" 1.1.0 >/dev/null
    touch "$rel/.done"
  fi
  read -r build_s[$c] build_kib[$c] < "$dir/build-time"
  patch_bytes[$c]=$(stat -c %s "$rel/patch-1.0.0-to-1.1.0.zip")
  delta_bytes[$c]=$(stat -c %s "$rel/delta-1.0.0-to-1.1.0.vdelta" 2>/dev/null || echo 0)
  [ "${delta_bytes[$c]}" -gt 0 ] || { say "$c: no delta package was written"; cat "$dir/build.log" >&2; exit 1; }
done

# ---------------------------------------------------------------- bytes on the wire
mkdir -p "$work/home" "$work/tmp"
registry=$work/registry.json
fresh_copy() { rm -rf "$2"; cp -a "$1" "$2"; rm -f "$2/.done"; sync; }
for k in "${!cases[@]}"; do
  c=${cases[$k]} dir=$dcache/${cases[$k]}
  log=$work/service-$c.log
  : > "$log"
  "$build/velmora-service" --cert "$tls/service.pem" --key "$tls/service.key" --releases "$dir/releases" \
    --db "$work/accounts.db" --log-ranges --port "$(port_at "$k")" >>"$log" 2>&1 &
  child=$!
  line=$(wait_for_line "$log" '^velmora-service listening on ') ||
    { say "velmora-service did not start:"; cat "$log" >&2; exit 1; }
  origin=${line##* }
  fresh_copy "$dir/old" "$work/install"
  printf '1.0.0' > "$work/install/version.txt"
  printf '{"Software\\\\Velmora": {"MainProgramPath": "%s"}}\n' "$work/install" > "$registry"
  say "$c: the launcher's provisioning updates 1.0.0 to 1.1.0"
  /usr/bin/time -f %M -o "$work/peak" env VELMORA_SERVER_URL="$origin" SSL_CERT_FILE="$tls/ca.pem" \
    VELMORA_REGISTRY_FILE="$registry" HOME="$work/home" TEMP="$work/tmp" "$driver" install >"$work/install-$c.log" 2>&1 ||
    { cat "$work/install-$c.log" >&2; exit 1; }
  apply_kib[$c]=$(tail -n 1 "$work/peak")
  grep -q '差分更新\] 已重建' "$work/install-$c.log" || { say "$c: not updated through the delta"; cat "$work/install-$c.log" >&2; exit 1; }
  diff -r "$work/install/_internal" "$dir/new/_internal" >/dev/null || { say "$c: the updated tree differs from the new one"; exit 1; }
  wire_bytes[$c]=$(grep ' GET /api/version/patch/' "$log" | sed -n 's/.* bytes=\([0-9]*\).*/\1/p' | awk '{ s += $1 } END { print s + 0 }')
  wire_other[$c]=$(grep -c ' GET /api/version/download/' "$log" || true)
  kill "$child"; wait "$child" 2>/dev/null || true; child=""
  rm -rf "$work/install"
done

# ---------------------------------------------------------------- apply time
timed_us() {  # timed_us CMD...: prints the µs CMD took
  local t0 t1
  t0=${EPOCHREALTIME/./}
  "$@" >>"$work/runs.log" 2>&1 || { say "failed: $*"; tail -n 20 "$work/runs.log" >&2; exit 1; }
  t1=${EPOCHREALTIME/./}
  echo $((t1 - t0))
}
: > "$work/figures.log"
for c in "${cases[@]}"; do
  dir=$dcache/$c
  say "$c: $runs alternating runs of applying the delta and extracting the patch, each on a fresh copy"
  as=() bs=()
  for _ in $(seq 1 "$runs"); do
    fresh_copy "$dir/old" "$work/x"
    a=$(timed_us "$driver" apply-delta "$dir/releases/delta-1.0.0-to-1.1.0.vdelta" "$work/x")
    fresh_copy "$dir/old" "$work/x"
    b=$(timed_us "$driver" extract "$dir/releases/patch-1.0.0-to-1.1.0.zip" "$work/x")
    as+=("$a"); bs+=("$b")
  done
  rm -rf "$work/x"
  apply_med[$c]=$(median_of "${as[@]}")
  extract_med[$c]=$(median_of "${bs[@]}")
  ratio_of_case[$c]=$(ratio_median "${as[*]}" "${bs[*]}")
  printf '%s apply(us): %s\n%s extract(us): %s\n' "$c" "${as[*]}" "$c" "${bs[*]}" >> "$work/figures.log"
done

# ---------------------------------------------------------------- index memory
# The largest index the format allows, read as applying a delta reads it; the
# driver's own footprint is its peak reading a tiny index.
declare -A index_bytes index_kib
peak_kib() {  # peak_kib CMD...: the peak RSS of CMD in KiB
  /usr/bin/time -f %M -o "$work/peak" "$@" >>"$work/runs.log" 2>&1 || { say "failed: $*"; tail -n 20 "$work/runs.log" >&2; exit 1; }
  tail -n 1 "$work/peak"
}
"$data" delta-index "$work/tiny.vdelta" 1000 files >/dev/null
index_base_kib=$(peak_kib "$driver" read-delta-index "$work/tiny.vdelta")
for kind in files segments; do
  pkg=$dcache/index-$kind.vdelta
  [ -s "$pkg" ] && [ -s "$pkg.size" ] || "$data" delta-index "$pkg" $((30 * mib)) "$kind" >"$pkg.size"
  index_bytes[$kind]=$(cat "$pkg.size")
  index_kib[$kind]=$(peak_kib "$driver" read-delta-index "$pkg")
  say "index of $kind: $(cat "$pkg.size") bytes of text, peak ${index_kib[$kind]} KiB (driver alone $index_base_kib KiB)"
done

# ---------------------------------------------------------------- table
rewritten=$(cat "$rewritten_file")
size_text() { awk -v b="$1" 'BEGIN { if (b < 1048576) printf "%.1f KiB", b / 1024; else printf "%.2f MiB", b / 1048576 }'; }
row() {  # row CASE TEXT BASE_BYTES BASE_NAME LIMIT: the figure is the bytes on the wire / BASE_BYTES
  local c=$1 figure
  figure=$(awk -v a="${wire_bytes[$c]}" -v b="$3" 'BEGIN { printf "%.3f", a / b }')
  rows+=("$(table_row "$2" "$(size_text "${patch_bytes[$c]}")" "$(size_text "${wire_bytes[$c]}")" "$figure × $4" "≤ $5 × $4" \
    "$(at_most "$figure" "$5")")")
  say "$2: $(size_text "${wire_bytes[$c]}") on the wire, $figure × $4 (goal ≤ $5: $(at_most "$figure" "$5"))"
}
row data1g "1 GiB data file, 1 % of its 64 KiB blocks rewritten at random" "$rewritten" \
  "the rewritten bytes ($(size_text "$rewritten"))" 1.3
row insert10m "the same file with 10 MiB inserted in the middle" $((10 * mib)) "10 MiB" 1.2
row code60m "60 MiB executable-like file, a small edit every 1 to 6 KiB" $((60 * mib)) "60 MiB" 0.25
row small2000 "2,000 small files, 20 changed" "${patch_bytes[small2000]}" "the plain patch" 1

{
  echo "## Delta updates"
  echo
  echo "$(bench_header delta.sh) The machine may be shared: the load says how busy it was."
  echo "Bytes on the wire are the lengths the service logged for the patch-path downloads while the launcher's provisioning updated a copy of 1.0.0 (full package downloads in the four runs: $(printf '%s\n' "${wire_other[@]}" | awk '{ s += $1 } END { print s + 0 }')); \"plain patch\" is the size of the ZIP a launcher without deltas downloads."
  echo
  table_head Update "Plain patch" "Delta on the wire" Figure Goal Met
  printf '%s\n' "${rows[@]}"
  echo
  table_head Measure Figure Goal Met
  for c in data1g insert10m; do
    echo "| Peak RSS building the $c delta (velmora-release patch, /usr/bin/time %M) | $(awk -v k="${build_kib[$c]}" 'BEGIN { printf "%.0f MiB", k / 1024 }') | < 512 MiB | $(at_most "${build_kib[$c]}" $((512 * 1024 - 1))) |"
    echo "| Peak RSS applying it (the launcher's provisioning: download, check, apply) | $(awk -v k="${apply_kib[$c]}" 'BEGIN { printf "%.0f MiB", k / 1024 }') | < 512 MiB | $(at_most "${apply_kib[$c]}" $((512 * 1024 - 1))) |"
  done
  for kind in files segments; do
    what=$([ "$kind" = files ] && echo "one-byte files" || echo "one file's one-byte segments")
    figure=$(awk -v p="${index_kib[$kind]}" -v b="$index_base_kib" -v t="${index_bytes[$kind]}" 'BEGIN { printf "%.2f", (p - b) * 1024 / t }')
    echo "| Memory reading a $(size_text "${index_bytes[$kind]}") delta index of $what: peak RSS above the driver's own ($(awk -v k="$index_base_kib" 'BEGIN { printf "%.0f MiB", k / 1024 }')), per byte of index text | $figure × | ≤ 4 × | $(at_most "$figure" 4) |"
  done
  for c in "${cases[@]}"; do
    echo "| Applying the $c delta vs extracting its plain patch ($(awk -v a="${apply_med[$c]}" -v b="${extract_med[$c]}" 'BEGIN { printf "%.3f s vs %.3f s", a / 1e6, b / 1e6 }'), median of $runs pair ratios) | ${ratio_of_case[$c]} | ≤ 1.2 | $(at_most "${ratio_of_case[$c]}" 1.2) |"
  done
  echo
  echo "Building the packages (the plain patch and the delta, one velmora-release run): $(for c in "${cases[@]}"; do printf '%s %s s, ' "$c" "${build_s[$c]}"; done | sed 's/, $/./')"
  echo
  raw_figures "$work/figures.log"
} > "$work/section.md"

# Our section replaces an earlier one and goes before the other scripts'
# sections (bench/service-load.sh rewrites its own from its heading to the end).
write_section "Delta updates" "$work/section.md"
echo
cat "$work/section.md"
say "written to bench/results.md"
