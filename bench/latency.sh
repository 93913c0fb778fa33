#!/usr/bin/env bash
# Time to play over a slow link: from the start of the launcher (a saved token
# the service accepts) to the main program running, with the installation up
# to date, updated with a patch, and installed in full, at several round-trip
# times, against the round trips the calls need on one connection.
#
#   bench/latency.sh        build (Release, build-release/), prepare the data once
#                           in bench/cache/latency/, measure, print the table and
#                           write the "Time to play over a slow link" section of
#                           bench/results.md
#
# The delay comes from bench/delay_proxy.py between the launcher and the
# reference service on loopback: each chunk is held half the round trip in each
# direction, and a new connection's first byte one round trip more for the TCP
# handshake. This kernel has no netem; nothing else on the machine is slowed.
# The main program is a script that notes the time it starts. The launcher
# runs on Qt's offscreen platform, so that no display is needed.
#
# Settings (environment): BENCH_RUNS (interleaved runs per case, default 5),
# BENCH_RTTS (round trips in ms, default "0 50 150"; the first must be 0),
# BENCH_CPUS (a taskset list of the CPUs to run on; default all),
# BENCH_PORT_BASE (the service listens there and the proxies on the ports after
# it; default: free ports), BENCH_BUILD_DIR, BENCH_CACHE_DIR, BENCH_JOBS (see
# bench/common.sh).
# shellcheck source=bench/common.sh
source "$(dirname "$0")/common.sh"
bench_runs 5 1
read -r -a rtts <<< "${BENCH_RTTS:-0 50 150}"
[ "${rtts[0]}" = 0 ] || { echo "bench: BENCH_RTTS must begin with 0" >&2; exit 2; }

bench_build velmora-launcher velmora-service velmora-release

mkdir -p "$cache/latency"
cache=$(cd "$cache" && pwd)
lcache=$cache/latency
bench_tls

# ---------------------------------------------------------------- data, once
# Two sample installations (about 220 files and a 1 MiB data file each) whose
# main program notes when it starts, their full packages and the patch between them.
release=$build/velmora-release
stamp="$(sha256sum "$release" | cut -d' ' -f1) v1"
if [ "$(cat "$lcache/.done" 2>/dev/null)" != "$stamp" ]; then
  say "preparing the installations and packages (once)"
  rm -rf "$lcache"
  mkdir -p "$lcache/releases"
  cat > "$lcache/started.sh" <<'EOF'
#!/bin/bash
printf '%s\n' "$EPOCHREALTIME" > "$VELMORA_BENCH_STARTED.tmp" && mv "$VELMORA_BENCH_STARTED.tmp" "$VELMORA_BENCH_STARTED"
EOF
  for v in 1.0.0 1.1.0; do
    "$release" sample "$lcache/tree-$v" "$v" --main-exe "$lcache/started.sh" --blob-bytes $((1024 * 1024)) >/dev/null
    "$release" --releases "$lcache/releases" full "$lcache/tree-$v" "$v" >/dev/null
    printf '%s' "$v" > "$lcache/tree-$v/version.txt"
  done
  "$release" --releases "$lcache/releases" patch "$lcache/tree-1.0.0" "$lcache/tree-1.1.0" 1.0.0 1.1.0 >/dev/null
  # The plain patch: a delta, when the tool writes one, takes the same one request.
  rm -f "$lcache/releases/"delta-*.vdelta
  echo "$stamp" > "$lcache/.done"
fi

# ---------------------------------------------------------------- service, account, proxies
bench_work "$lcache"

"$build/velmora-service" --cert "$tls/service.pem" --key "$tls/service.key" --releases "$lcache/releases" \
  --db "$work/accounts.db" --port "$(port_at 0)" > "$work/service.log" 2>&1 &
pids+=($!)
line=$(wait_for_line "$work/service.log" '^velmora-service listening on ') ||
  { say "velmora-service did not start:"; cat "$work/service.log" >&2; exit 1; }
service_port=${line##*:}

# One account and its token, as an earlier run of the launcher would have saved them.
account='{"username": "bench_latency", "password": "bench-latency-password"}'
ask() { curl -sS --cacert "$tls/ca.pem" -H 'Content-Type: application/json' -d "$account" "https://localhost:$service_port$1"; }
ask /api/auth/register >/dev/null
token=$(ask /api/auth/login | python3 -c 'import json, sys; print(json.load(sys.stdin)["token"])')
[ -n "$token" ] || { say "no token from the service"; exit 1; }
mkdir -p "$work/home-template/.velmora"
printf '{\n  "token": "%s",\n  "username": "bench_latency"\n}' "$token" > "$work/home-template/.velmora/token.json"

declare -A proxy_port proxy_log
i=1
for rtt in "${rtts[@]}"; do
  proxy_log[$rtt]=$work/proxy-$rtt.log
  python3 bench/delay_proxy.py --rtt-ms "$rtt" --upstream "127.0.0.1:$service_port" --port "$(port_at "$i")" \
    > "${proxy_log[$rtt]}" 2>&1 &
  pids+=($!)
  line=$(wait_for_line "${proxy_log[$rtt]}" '^listening on ') || { say "the $rtt ms proxy did not start"; exit 1; }
  proxy_port[$rtt]=${line##* }
  i=$((i + 1))
done

# ---------------------------------------------------------------- runs
cases=(current patch full)
declare -A case_text minimum
case_text[current]="Up to date (verify, version check)"
case_text[patch]="Patch 1.0.0 → 1.1.0 (verify, version check, patch lookup, patch)"
case_text[full]="Full install, nothing installed (verify, version lookup, size probe, package)"
# Round trips on one connection: the TCP handshake, the TLS 1.3 handshake, one per request.
minimum[current]=4
minimum[patch]=6
minimum[full]=6

# prepare CASE: the installation the case starts from, in work/install.
prepare() {
  rm -rf "$work/install" "$work/home" "$work/tmp" "$work/started"
  case $1 in
    current) cp -a "$lcache/tree-1.1.0" "$work/install" ;;
    patch) cp -a "$lcache/tree-1.0.0" "$work/install" ;;
    full) ;;
  esac
  cp -a "$work/home-template" "$work/home"
  mkdir -p "$work/tmp"
  printf '{"Software\\\\Velmora": {"MainProgramPath": "%s"}}\n' "$work/install" > "$work/registry.json"
  sync
}

declare -A times connections
: > "$work/figures.log"
# run CASE RTT: one start of the launcher through the RTT's proxy; sets elapsed (µs).
run() {
  local c=$1 rtt=$2 t0 started seen now
  prepare "$c"
  seen=$(grep -c '^connection ' "${proxy_log[$rtt]}" || true)
  t0=${EPOCHREALTIME/./}
  if ! env QT_QPA_PLATFORM=offscreen HOME="$work/home" TEMP="$work/tmp" SSL_CERT_FILE="$tls/ca.pem" \
    VELMORA_SERVER_URL="https://localhost:${proxy_port[$rtt]}" VELMORA_REGISTRY_FILE="$work/registry.json" \
    VELMORA_BENCH_STARTED="$work/started" "$build/velmora-launcher" >>"$work/runs.log" 2>&1; then
    say "$c at $rtt ms: the launcher failed"; tail -n 20 "$work/runs.log" >&2; exit 1
  fi
  for _ in $(seq 1 500); do [ -s "$work/started" ] && break; sleep 0.01; done
  [ -s "$work/started" ] || { say "$c at $rtt ms: the main program did not start"; tail -n 20 "$work/runs.log" >&2; exit 1; }
  started=$(cat "$work/started")
  elapsed=$((${started/./} - t0))
  [ "$(cat "$work/install/version.txt")" = 1.1.0 ] || { say "$c at $rtt ms: not at 1.1.0"; exit 1; }
  now=$(grep -c '^connection ' "${proxy_log[$rtt]}" || true)
  connections[$c,$rtt]="${connections[$c,$rtt]:-} $((now - seen))"
}

say "warming the caches: one run of each case"
for c in "${cases[@]}"; do run "$c" 0; done
for c in "${cases[@]}"; do for rtt in "${rtts[@]}"; do connections[$c,$rtt]=""; done; done
say "$runs rounds of ${#cases[@]} cases × ${#rtts[@]} round-trip times, interleaved"
for _ in $(seq 1 "$runs"); do
  for c in "${cases[@]}"; do
    for rtt in "${rtts[@]}"; do
      run "$c" "$rtt"
      times[$c,$rtt]="${times[$c,$rtt]:-} $elapsed"
    done
  done
done

# ---------------------------------------------------------------- table
for c in "${cases[@]}"; do
  read -r -a base <<< "${times[$c,0]}"
  cells="$(seconds "$(median_of "${base[@]}")")"
  figure="" goal="" goal_met=""
  for rtt in "${rtts[@]:1}"; do
    read -r -a at <<< "${times[$c,$rtt]}"
    # Round trips spent: each run against the run without delay of the same round.
    spent=$(for k in "${!at[@]}"; do awk -v a="${at[$k]}" -v b="${base[$k]}" -v r="$rtt" 'BEGIN { print (a - b) / (r * 1000) }'; done | median)
    cells+=" | $(seconds "$(median_of "${at[@]}")") ($(printf '%.1f' "$spent"))"
    goal_rtt=$rtt
  done
  # The figure: round trips from the two longest delays of each round, so that
  # the launcher's own work, which the machine's load stretches, cancels out.
  if [ "${#rtts[@]}" -ge 3 ]; then
    low=${rtts[-2]} high=${rtts[-1]}
    read -r -a at_low <<< "${times[$c,$low]}"
    read -r -a at_high <<< "${times[$c,$high]}"
    slope=$(for k in "${!at_high[@]}"; do
      awk -v a="${at_high[$k]}" -v b="${at_low[$k]}" -v d="$((high - low))" 'BEGIN { print (a - b) / (d * 1000) }'
    done | median)
  else
    slope=$spent
  fi
  cells+=" | $(printf '%.1f' "$slope")"
  figure=$(awk -v s="$slope" -v m="${minimum[$c]}" 'BEGIN { printf "%.2f", s / m }')
  all_connections=$(for rtt in "${rtts[@]}"; do echo "${connections[$c,$rtt]}"; done | tr ' ' '\n' | sort -un | tr '\n' ' ' | sed 's/^ *//; s/ *$//')
  rows+=("| ${case_text[$c]} | $cells | ${minimum[$c]} | $all_connections | $figure | ≤ 1.2 | $(at_most "$figure" 1.2) |")
  say "${case_text[$c]}: $figure × the minimum at $goal_rtt ms"
  for rtt in "${rtts[@]}"; do echo "$c $rtt ms (us):${times[$c,$rtt]}" >> "$work/figures.log"; done
done

titles=("Case" "${rtts[0]} ms")
for rtt in "${rtts[@]:1}"; do titles+=("$rtt ms (round trips)"); done
if [ "${#rtts[@]}" -ge 3 ]; then titles+=("Round trips, ${rtts[-2]} → ${rtts[-1]} ms"); else titles+=("Round trips"); fi
titles+=("Minimum round trips" "Connections per run" "Figure" "Goal" "Met")
{
  echo "## Time to play over a slow link"
  echo
  bench_header latency.sh
  echo "From the start of the launcher (saved token, offscreen platform) to the main program running, medians of $runs interleaved runs; the link is bench/delay_proxy.py on loopback."
  echo "Round trips in brackets are each run's time less the undelayed run of the same round, over the round trip, median of the $runs; those of the figure are the difference between the two longest delays of a round over the difference of the delays, median of the $runs, in which the launcher's own work (stretched by the machine's load) cancels out. The minimum is the TCP and TLS 1.3 handshakes plus one round trip per request on one connection. Figure: round trips / minimum."
  echo
  table_head "${titles[@]}"
  printf '%s\n' "${rows[@]}"
  echo
  raw_figures "$work/figures.log"
} > "$work/section.md"

write_section "Time to play over a slow link" "$work/section.md"
echo
cat "$work/section.md"
say "written to bench/results.md"
