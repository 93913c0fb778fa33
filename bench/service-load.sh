#!/usr/bin/env bash
# Load and fault figures for the reference service, on 127.0.0.0/8 only:
# the standalone service (SQLite) alone, then the deployment (deploy/run-local.sh:
# PostgreSQL, instances, nginx). Prints a header line (the cores, the load
# average) and this run's rows; a full run also writes them as the "Service load
# and faults" section of bench/results.md.
#
#   bench/service-load.sh
#
# Settings (environment): BENCH_BUILD_DIR (default build-release/), BENCH_SECONDS
# (length of each timed measure, default 10), BENCH_CORES (the CPUs the service,
# nginx and PostgreSQL run on, a taskset list such as 0-3; default all),
# BENCH_DRIVER_CORES (the same for the load drivers), BENCH_PORT (the standalone
# service listens there, its cheap twin one above, nginx two above; default free
# ports), BENCH_ROWS (a comma-separated subset of standalone,slow,hashing,deploy;
# default all; a subset prints its rows and writes nothing). Needs about 4 GB of
# memory at its peak and a few minutes; the slow-connection rows open 10,000
# connections and need an open-files limit above 12,000.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=${BENCH_BUILD_DIR:-$root/build-release}
case "$build" in /*) ;; *) build=$root/$build ;; esac
seconds=${BENCH_SECONDS:-10}
load=$root/bench/service_load.py
say() { echo "service-load: $*" >&2; }
all_rows=standalone,slow,hashing,deploy
wanted=${BENCH_ROWS:-$all_rows}
wants() { case ",$wanted," in *",$1,"*) return 0 ;; *) return 1 ;; esac; }
on_cores=()
[ -n "${BENCH_CORES:-}" ] && on_cores=(taskset -c "$BENCH_CORES")
driver_cores=()
[ -n "${BENCH_DRIVER_CORES:-}" ] && driver_cores=(taskset -c "$BENCH_DRIVER_CORES")
port_at() { if [ -n "${BENCH_PORT:-}" ]; then echo $((BENCH_PORT + $1)); else echo 0; fi; }
drive() { "${driver_cores[@]}" python3 "$load" "$@"; }
load_at_start=$(cut -d' ' -f1-3 /proc/loadavg)
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

bash scripts/setup.sh
say "building velmora-service and velmora-release in $build (Release)"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELMORA_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j "${VELMORA_JOBS:-$(nproc)}" --target velmora-service velmora-release >/dev/null

work=$(mktemp -d /tmp/velmora-service-bench-XXXXXX)
chmod 711 "$work"
pids=()
samplers=()
local_pid=""
cleanup() {
  set +e
  for p in "${samplers[@]}"; do kill "$p" 2>/dev/null; wait "$p" 2>/dev/null; done
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; wait "$p" 2>/dev/null; done
  if [ -n "$local_pid" ]; then kill "$local_pid" 2>/dev/null; wait "$local_pid" 2>/dev/null; fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

bash scripts/make_local_ca.sh "$work/tls" "Velmora bench CA"
ca=$work/tls/ca.pem
mkdir -p "$work/releases"
package=$work/releases/Velmora-1.0.0.zip
head -c $((100 * 1024 * 1024)) /dev/urandom > "$package"
size=$(stat -c %s "$package")

# Kilobytes of resident memory, now and at the peak, of the processes given.
status_kib() {
  local key=$1 t=0 v p; shift
  for p in "$@"; do
    v=$(awk -v k="$key:" '$1 == k { print $2 }' "/proc/$p/status" 2>/dev/null || true)
    t=$((t + ${v:-0}))
  done
  echo "$t"
}
rss_kib() { status_kib VmRSS "$@"; }
hwm_kib() { status_kib VmHWM "$@"; }
# The highest sum of VmRSS while the command runs, sampled every 0.2 s, into the file named first.
sample_peak() {
  local out=$1; shift
  local peak=0 now
  while :; do
    now=$(rss_kib "$@"); [ "$now" -gt "$peak" ] && peak=$now
    echo "$peak" > "$out"
    sleep 0.2
  done
}
mib() { awk -v k="$1" 'BEGIN { printf "%.1f MiB", k / 1024 }'; }
field() { python3 -c 'import json, sys; d = json.loads(sys.argv[1]); print(eval(sys.argv[2], {}, d))' "$1" "$2"; }

# run_parallel N CMD...: N copies of the load driver at once; their JSON lines.
run_parallel() {
  local n=$1; shift
  local i ps=()
  for i in $(seq "$n"); do drive "$@" & ps+=($!); done
  wait "${ps[@]}"
}
sum_rate() { python3 -c 'import json, sys; print(round(sum(json.loads(l)["per_second"] for l in sys.stdin if l.strip()), 1))'; }

# 200 downloads at once, each from one of 8 offsets to the end, checked against the file.
downloads() {
  local origin=$1 ca=$2 out=$3
  local offsets=() sums=() k off
  for k in $(seq 0 7); do
    off=$((size * k / 8)); offsets+=("$off")
    sums+=("$(tail -c +$((off + 1)) "$package" | sha256sum | cut -d' ' -f1)")
  done
  : > "$out"
  local ps=()
  for i in $(seq 0 199); do
    k=$((i % 8))
    # From 200 addresses: the service's cap per address would refuse most from one.
    ( got=$("${driver_cores[@]}" curl -sS --interface "127.0.3.$((i + 1))" --cacert "$ca" -D "$out.$i" -r "${offsets[$k]}-" \
              "$origin/api/version/download/1.0.0" 2>>"$out.errors" \
              | sha256sum | cut -d' ' -f1)
      if [ "$got" = "${sums[$k]}" ]; then echo ok >> "$out"; else echo "bad: $(head -1 "$out.$i" 2>/dev/null | tr -d '\r' | grep . || echo "no answer")" >> "$out"; fi
      rm -f "$out.$i" ) &
    ps+=($!)
  done
  wait "${ps[@]}"
}

cheap="--pwhash-ops 1 --pwhash-mem 8192"
# "N of 200 exact", and what the others got.
exact() {
  local n bad missing
  n=$(grep -c '^ok' "$1" || true)
  bad=$(grep '^bad' "$1" | sort | uniq -c | sed 's/^ *//' | paste -sd ';' - || true)
  missing=$((200 - $(grep -c '' "$1" || true)))
  [ "$missing" -gt 0 ] && bad="${bad:+$bad;}$missing left no result"
  echo "$n of 200 exact${bad:+ (others: $bad)}"
}
rows=()
add_row() { rows+=("| $1 | $2 |"); say "$1: $2"; }

# start_service NAME PORT OPTIONS...: a standalone instance on its cores; sets svc and origin.
start_service() {
  local name=$1 port=$2; shift 2
  "${on_cores[@]}" "$build/velmora-service" --cert "$work/tls/service.pem" --key "$work/tls/service.key" \
    --releases "$work/releases" --db "$work/$name.db" --port "$port" --quiet "$@" > "$work/$name.log" 2>&1 &
  svc=$!; pids+=("$svc")
  for _ in $(seq 100); do grep -q listening "$work/$name.log" && break; sleep 0.1; done
  origin=$(sed -n 's/^velmora-service listening on //p' "$work/$name.log")
  [ -n "$origin" ] || { cat "$work/$name.log" >&2; exit 1; }
  drive latency "$origin" "$ca" 1 >/dev/null  # the package's digest worked out
}
stop_service() { kill "$svc"; wait "$svc" 2>/dev/null || true; }
ms() { echo "$(field "$1" p50_ms) / $(field "$1" p99_ms) / $(field "$1" max_ms) ms ($(field "$1" failures) failed of $(field "$1" requests))"; }
met() { awk -v v="$1" -v g="$2" 'BEGIN { print (v != "None" && v + 0 < g + 0) ? "yes" : "NO" }'; }

# hold_while_measuring ORIGIN CA CONNECTIONS ADDRESSES PIDS...: slow heads from ADDRESSES
# attacking addresses, by 4 driver processes, while a client at 127.0.0.1 measures;
# sets held (their figures summed), measured and peak.
hold_while_measuring() {
  local o=$1 c=$2 connections=$3 addresses=$4; shift 4
  sample_peak "$work/peak" "$@" & local sampler=$!; samplers+=("$sampler")
  local holders=() h
  for h in 0 1 2 3; do
    drive hold "$o" "$c" $((seconds * 2 + 10)) $((connections / 4)) "$addresses" > "$work/hold.$h.json" & holders+=($!)
  done
  sleep 10  # every attacker connected or refused at least once
  measured=$(drive latency "$o" "$c" $((seconds * 2)) 127.0.0.1)
  wait "${holders[@]}"
  held=$(cat "$work"/hold.*.json | python3 -c 'import json, sys
rs = [json.loads(l) for l in sys.stdin if l.strip()]
print(json.dumps({k: round(sum(r[k] for r in rs), 1) for k in rs[0] if isinstance(rs[0][k], (int, float))}))')
  kill "$sampler"; wait "$sampler" 2>/dev/null || true
  peak=$(cat "$work/peak")
}
holding() { echo "about $(field "$held" held_median) of them open at a time as the attacking drivers count them, $(field "$held" refused_per_second) connection attempts a second refused, $(field "$held" dropped_by_service) dropped at the deadline"; }

if wants standalone; then
  say "standalone service (SQLite, default Argon2id cost)"
  start_service accounts "$(port_at 0)"
  r=$(drive logins "$origin" "$ca" "$seconds" 16)
  add_row "Logins per second, one standalone instance (16 clients, keep-alive)" "$(field "$r" per_second) ($(field "$r" errors) errors)"
  keep_svc=$svc keep_origin=$origin
  start_service cheap "$(port_at 1)" $cheap
  r=$(drive logins "$origin" "$ca" "$seconds" 16)
  add_row "Same, Argon2id at its minimum (8 KiB, 1 pass): what the service and its store cost" "$(field "$r" per_second) ($(field "$r" errors) errors)"
  stop_service
  svc=$keep_svc origin=$keep_origin
  rate=$(run_parallel 4 manifest "$origin" "$ca" "$seconds" 16 | sum_rate)
  add_row "Manifest requests per second, standalone (4 × 16 clients)" "$rate"

  before=$(rss_kib "$svc")
  r=$(drive chunked "$origin" "$ca" 300 4)
  sleep 1
  after=$(rss_kib "$svc")
  statuses=$(python3 -c 'import json, sys; print(", ".join("%s after %s MiB sent" % (b["status"], b["sent_mib"]) for b in json.loads(sys.argv[1])["bodies"]))' "$r")
  add_row "4 chunked bodies of 300 MiB at once: answers; memory before → after" "$statuses; $(mib "$before") → $(mib "$after")"
  before=$(rss_kib "$svc")
  r=$(drive failed-logins "$origin" "$ca" 10000 60000 16)
  after=$(rss_kib "$svc")
  add_row "10,000 failed logins with 60 KB names: answers; memory before → after" "$(field "$r" 'statuses') in $(field "$r" seconds) s; $(mib "$before") → $(mib "$after")"

  before=$(rss_kib "$svc")
  sample_peak "$work/peak" "$svc" & sampler=$!; samplers+=("$sampler")
  downloads "$origin" "$ca" "$work/dl"
  kill "$sampler"; wait "$sampler" 2>/dev/null || true
  add_row "200 concurrent ranged downloads of a 100 MiB package, standalone (200 client addresses): exact; memory before → peak" "$(exact "$work/dl"); $(mib "$before") → $(mib "$(cat "$work/peak")")"
  add_row "Standalone peak memory over all of the above (VmHWM)" "$(mib "$(hwm_kib "$svc")")"
  stop_service
fi

if wants slow; then
  say "standalone service: slow connections"
  start_service slow "$(port_at 0)"
  base=$(drive latency "$origin" "$ca" "$seconds" 127.0.0.1)
  add_row "Legitimate client, new connection per request, quiet: p50 / p99 / max" "$(ms "$base")"
  before=$(rss_kib "$svc")
  hold_while_measuring "$origin" "$ca" 10000 1 "$svc"
  add_row "Same while one other address holds 10,000 slow connections (a byte every 4 s, each reopened 1 s after a refusal or drop): p50 / p99 / max (goal: p99 < 100 ms)" "$(ms "$measured"); $(holding); p99 below 100 ms: $(met "$(field "$measured" p99_ms)" 100)"
  add_row "Service memory meanwhile (before → peak)" "$(mib "$before") → $(mib "$peak")"
  hold_while_measuring "$origin" "$ca" 10000 100 "$svc"
  add_row "Same with the 10,000 from 100 addresses (100 each): beyond one address the standalone service fills up" "$(ms "$measured"); $(holding)"
  stop_service
fi

if wants hashing; then
  say "standalone service: 1,000 logins at once"
  start_service burst "$(port_at 0)"
  slots=$(if [ -n "${BENCH_CORES:-}" ]; then taskset -c "$BENCH_CORES" nproc; else nproc; fi)
  bound_kib=$((slots * 64 * 1024 + 256 * 1024))
  before=$(rss_kib "$svc")
  sample_peak "$work/peak" "$svc" & sampler=$!; samplers+=("$sampler")
  r=$(drive burst "$origin" "$ca" 1000 50 50)
  sleep 0.5
  kill "$sampler"; wait "$sampler" 2>/dev/null || true
  peak=$(cat "$work/peak")
  answered=$(python3 -c 'import json, sys; s = json.loads(sys.argv[1])["statuses"]; print(sum(v for k, v in s.items() if k.isdigit()))' "$r")
  add_row "1,000 logins at once over 1,000 connections from 50 addresses, Argon2id 64 MiB / 2 passes, $slots hashes at once: answers (status: count); first / median / last answer" "$(field "$r" statuses); $(field "$r" first_ms) / $(field "$r" p50_ms) / $(field "$r" last_ms) ms; all answered: $([ "$answered" = 1000 ] && echo yes || echo NO)"
  add_row "Service memory meanwhile, before → peak (goal: below $slots × 64 MiB + 256 MiB = $(mib "$bound_kib"))" "$(mib "$before") → $(mib "$peak"); met: $([ "$peak" -lt "$bound_kib" ] && echo yes || echo NO)"
  stop_service
fi
pids=()

# ---------------------------------------------------------------- deployment
start_local() {
  local instances=$1 options=${2:-}
  rm -rf "$work/local"
  : > "$work/local.out"  # no origin of the run before is taken for this one's
  VELMORA_LOCAL_DIR=$work/local VELMORA_RELEASES=$work/releases VELMORA_INSTANCES=$instances VELMORA_KEEP_GOING=1 \
    VELMORA_AUTH_RATE=100000r/s VELMORA_AUTH_BURST=100000 VELMORA_BUILD_DIR=$build VELMORA_PORT=$(port_at 2 | sed 's/^0$//') \
    VELMORA_SERVICE_OPTIONS="--quiet $options" "${on_cores[@]}" bash deploy/run-local.sh > "$work/local.out" 2>&1 &
  local_pid=$!
  for _ in $(seq 300); do grep -q '^https://' "$work/local.out" && break; kill -0 "$local_pid" || break; sleep 0.2; done
  local_origin=$(grep '^https://' "$work/local.out" || true)
  [ -n "$local_origin" ] || { cat "$work/local.out" >&2; exit 1; }
  mapfile -t instance_pids < <(cut -d' ' -f1 "$work/local/instances")
  local_ca=$work/local/tls/ca.pem
  drive latency "$local_origin" "$local_ca" 1 >/dev/null
}
stop_local() { kill "$local_pid"; wait "$local_pid" 2>/dev/null || true; local_pid=""; }

if wants deploy; then
  ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", b / a }'; }
  declare -A rate_of
  for instances in 1 2; do
    for cost in product cheap; do
      say "deployment: PostgreSQL, $instances instance(s), nginx; Argon2id cost: $cost"
      start_local "$instances" "$([ "$cost" = cheap ] && echo "$cheap")"
      r=$(drive logins "$local_origin" "$local_ca" "$seconds" 16)
      rate_of[$instances-$cost]=$(field "$r" per_second)
      stop_local
    done
  done
  add_row "Logins per second behind nginx, PostgreSQL store: one instance / two instances (16 clients)" "${rate_of[1-product]} / ${rate_of[2-product]} ($(ratio "${rate_of[1-product]}" "${rate_of[2-product]}")×)"
  add_row "Same, Argon2id at its minimum" "${rate_of[1-cheap]} / ${rate_of[2-cheap]} ($(ratio "${rate_of[1-cheap]}" "${rate_of[2-cheap]}")×)"

  start_local 2
  rate=$(run_parallel 4 manifest "$local_origin" "$local_ca" "$seconds" 16 | sum_rate)
  add_row "Manifest requests per second behind nginx, two instances (4 × 16 clients)" "$rate"

  nginx_pids="$(cat "$work/local/nginx/nginx.pid") $(pgrep -P "$(cat "$work/local/nginx/nginx.pid")" | tr '\n' ' ')"
  before=$(rss_kib "${instance_pids[@]}")
  nginx_before=$(rss_kib $nginx_pids)
  sample_peak "$work/peak" "${instance_pids[@]}" & sampler=$!; samplers+=("$sampler")
  sample_peak "$work/npeak" $nginx_pids & nsampler=$!; samplers+=("$nsampler")
  downloads "$local_origin" "$local_ca" "$work/dl"
  kill "$sampler" "$nsampler"; wait "$sampler" "$nsampler" 2>/dev/null || true
  add_row "200 concurrent ranged downloads of 100 MiB through nginx (X-Accel-Redirect): exact; instances' memory before → peak; nginx's" "$(exact "$work/dl"); $(mib "$before") → $(mib "$(cat "$work/peak")"); nginx $(mib "$nginx_before") → $(mib "$(cat "$work/npeak")")"

  say "deployment: slow connections"
  base=$(drive latency "$local_origin" "$local_ca" "$seconds" 127.0.0.1)
  add_row "Legitimate client through nginx, new connection per request, quiet: p50 / p99 / max" "$(ms "$base")"
  nginx_before=$(rss_kib $nginx_pids)
  hold_while_measuring "$local_origin" "$local_ca" 10000 1 $nginx_pids
  add_row "Same while one other address holds 10,000 slow connections to nginx: p50 / p99 / max; nginx's memory before → peak" "$(ms "$measured"); $(holding); nginx $(mib "$nginx_before") → $(mib "$peak")"
  hold_while_measuring "$local_origin" "$local_ca" 10000 100 $nginx_pids
  add_row "Same with the 10,000 from 100 addresses: what nginx in front adds" "$(ms "$measured"); $(holding); nginx peak $(mib "$peak")"

  say "kill -9 of one instance under load"
  r=$(drive mixed "$local_origin" "$local_ca" $((seconds + 4)) 16 "${instance_pids[0]}" 4)
  check=$(drive check-accounts "$local_origin" "$local_ca" "$(field "$r" prefix)" 16)
  add_row "kill -9 of one of two instances 4 s into $((seconds + 4)) s of logins and manifests (16 clients)" "$(field "$r" ok) answered; $(field "$r" failed) failed, $(field "$r" failed_in_flight) of them in flight at the kill, $(field "$r" failed_sent_after_kill) sent after it ($(field "$r" '", ".join(failure_kinds)')); afterwards $(field "$check" sign_in) of $(field "$check" accounts) accounts sign in"
  stop_local
fi

# ---------------------------------------------------------------- table
cpu=$(grep -m1 'model name' /proc/cpuinfo | sed 's/.*: //')
section=$work/section.md
{
  echo "## Service load and faults"
  echo
  echo "Measured by bench/service-load.sh on $(date -u '+%Y-%m-%d %H:%M UTC'): $(nproc) cores ($cpu), the service, nginx and PostgreSQL on ${BENCH_CORES:-all of them}, the drivers on ${BENCH_DRIVER_CORES:-all of them}; load average $load_at_start before the run, $(cut -d' ' -f1-3 /proc/loadavg) after; loopback only (127.0.0.0/8; attackers from 127.1.x.y, the measuring client from 127.0.0.1); the driver (bench/service_load.py) runs on the same machine."
  echo "The service runs with its product values: Argon2id 64 MiB / 2 passes, one hash per core it may use, 10 s from accept to the end of the first request, 5 s keep-alive, 64 connections per client address, 2,048 served at once and 1,024 waiting."
  wants deploy && echo "After the kill, nginx sends a GET on to the other instance, but answers 502 for a POST that the killed instance may already have received, because such a call is not safe to send twice. A failure counts as in flight when it was sent before the kill."
  echo
  echo "| Measure | Figure |"
  echo "|---|---|"
  printf '%s\n' "${rows[@]}"
} > "$section"
cat "$section"
if [ "$wanted" != "$all_rows" ]; then
  say "a subset of the rows: bench/results.md left as it was"
  exit 0
fi
results=$root/bench/results.md
# This section is replaced where it stands (or added at the end); the other sections stay.
if [ -f "$results" ] && grep -q '^## Service load and faults' "$results"; then
  awk -v file="$section" '
    /^## Service load and faults/ { while ((getline line < file) > 0) print line; print ""; skip = 1; next }
    skip && /^## / { skip = 0 }
    !skip { print }' "$results" | sed -e :a -e '/^\n*$/{$d;N;ba' -e '}' > "$work/results.md"
else
  { [ -f "$results" ] && cat "$results" && echo; cat "$section"; } > "$work/results.md"
fi
cp "$work/results.md" "$results"
say "written to bench/results.md"
