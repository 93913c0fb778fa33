#!/usr/bin/env bash
# The deployment on this machine, on loopback only: a throwaway PostgreSQL
# cluster, two velmora-service instances sharing it, and nginx in front serving
# the package bytes. Prints the origin, then serves until Ctrl-C or SIGTERM and
# stops everything it started.
#
#   deploy/run-local.sh              publish the sample releases (1.0.0, 1.1.0 and the patch)
#   deploy/run-local.sh --first-release   publish 1.0.0 only; copy the rest in later to patch
#
# Then, in another shell, the launcher against it:
#   SSL_CERT_FILE=STATE/tls/ca.pem VELMORA_SERVER_URL=ORIGIN build/velmora-launcher
#
# State: a new folder under /tmp (or VELMORA_LOCAL_DIR), removed at the end unless
# VELMORA_KEEP=1. VELMORA_PORT picks nginx's port (default: a free one);
# VELMORA_RELEASES serves another releases folder; VELMORA_INSTANCES (default 2);
# VELMORA_AUTH_RATE / VELMORA_AUTH_BURST set nginx's limit of the account calls.
# STATE/instances lists "pid port ops_port" of each instance: ops_port serves
# GET /healthz and GET /metrics over plain HTTP on 127.0.0.1.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

publish=all
case "${1:-}" in
  "") ;;
  --first-release) publish=first ;;
  -h|--help) sed -n '2,19p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
  *) echo "run-local.sh: unknown argument '$1' (try --help)" >&2; exit 2 ;;
esac

build=${VELMORA_BUILD_DIR:-build}
case "$build" in /*) ;; *) build=$root/$build ;; esac
if [ ! -x "$build/velmora-service" ] || [ ! -x "$build/velmora-release" ]; then
  bash scripts/setup.sh
  VELMORA_BUILD_DIR=$build bash scripts/build.sh
fi

state=${VELMORA_LOCAL_DIR:-}
if [ -z "$state" ]; then
  state=$(mktemp -d /tmp/velmora-local-XXXXXX)
fi
mkdir -p "$state"
state=$(cd "$state" && pwd)
chmod 711 "$state"  # the postgres user passes through to its cluster

pids=()
stop_all() {
  set +e
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null; done
  bash "$root/deploy/nginx-local.sh" stop "$state/nginx"
  bash "$root/deploy/postgres-cluster.sh" stop "$state/pg"
  if [ "${VELMORA_KEEP:-0}" != 1 ] && [ -z "${VELMORA_LOCAL_DIR:-}" ]; then rm -rf "$state"; fi
}
trap stop_all EXIT
trap 'exit 130' INT TERM

bash scripts/make_local_ca.sh "$state/tls"
tls=$state/tls

releases=${VELMORA_RELEASES:-}
if [ -z "$releases" ]; then
  bash scripts/make_sample_releases.sh "$state/sample" "$build" >/dev/null
  releases=$state/releases
  mkdir -p "$releases"
  cp "$state/sample/packages/Velmora-1.0.0.zip" "$releases/"
  if [ "$publish" = all ]; then
    cp "$state/sample/packages/Velmora-1.1.0.zip" "$state/sample/packages/patch-1.0.0-to-1.1.0.zip" "$releases/"
  fi
fi
releases=$(cd "$releases" && pwd)

url=$(bash deploy/postgres-cluster.sh start "$state/pg")

: > "$state/instances"
upstreams=()
for i in $(seq 1 "${VELMORA_INSTANCES:-2}"); do
  log=$state/instance-$i.log
  "$build/velmora-service" --cert "$tls/service.pem" --key "$tls/service.key" --releases "$releases" \
    --db "$url" --host 127.0.0.1 --port 0 --ops-port 0 --behind-proxy --accel-redirect /_velmora_packages/ --keep-alive 75 \
    ${VELMORA_SERVICE_OPTIONS:-} >"$log" 2>&1 &
  pid=$!
  pids+=("$pid")
  port=""
  for _ in $(seq 1 100); do
    line=$(grep -m1 '^velmora-service operations on ' "$log" || true)
    if [ -n "$line" ]; then
      port=$(grep -m1 '^velmora-service listening on ' "$log"); port=${port##*:}
      ops=${line##*:}
      break
    fi
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  if [ -z "$port" ]; then
    echo "run-local.sh: instance $i did not start:" >&2
    cat "$log" >&2
    exit 1
  fi
  echo "$pid $port $ops" >> "$state/instances"
  upstreams+=("127.0.0.1:$port")
done

listen=${VELMORA_PORT:-$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')}
origin=$(bash deploy/nginx-local.sh start "$state/nginx" "$listen" "$releases" "$tls/service.pem" "$tls/service.key" \
  "$tls/ca.pem" "${upstreams[@]}")

echo "run-local.sh: state $state"
echo "run-local.sh: PostgreSQL $url"
echo "run-local.sh: ${#upstreams[@]} instances at ${upstreams[*]}"
echo "run-local.sh: launcher: SSL_CERT_FILE=$tls/ca.pem VELMORA_SERVER_URL=$origin $build/velmora-launcher"
echo "$origin"

# Serve until told to stop, or until an instance ends on its own.
while :; do
  for pid in "${pids[@]}"; do
    if ! kill -0 "$pid" 2>/dev/null && [ "${VELMORA_KEEP_GOING:-0}" != 1 ]; then
      echo "run-local.sh: instance $pid ended" >&2
      exit 1
    fi
  done
  sleep 1
done
