#!/usr/bin/env bash
# nginx-local.sh start DIR PORT RELEASES CERT KEY CA UPSTREAM... | stop DIR
# nginx on 127.0.0.1:PORT in front of the velmora-service instances at UPSTREAM
# (host:port, HTTPS), with its config, logs and pid under DIR.
# VELMORA_AUTH_RATE (default 10r/s) and VELMORA_AUTH_BURST (default 20) set the
# per-address limit of the account calls.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
usage="usage: nginx-local.sh start DIR PORT RELEASES CERT KEY CA UPSTREAM... | stop DIR"
action=${1:?$usage}
dir=$(realpath -m "${2:?$usage}")
nginx=${VELMORA_NGINX:-$(command -v nginx || echo /usr/sbin/nginx)}

case "$action" in
start)
  [ $# -ge 8 ] || { echo "$usage" >&2; exit 2; }
  [ -x "$nginx" ] || { echo "nginx-local.sh: nginx is not installed (run scripts/setup.sh)" >&2; exit 1; }
  port=$3 releases=$(realpath "$4") cert=$(realpath "$5") key=$(realpath "$6") ca=$(realpath "$7")
  shift 7
  mkdir -p "$dir"
  upstreams=""
  for u in "$@"; do
    upstreams+="        server $u max_fails=2 fail_timeout=5s;"$'\n'
  done
  sed -e "s|@USER@|$(id -un)|" -e "s|@STATE@|$dir|g" -e "s|@LISTEN@|127.0.0.1:$port|" \
      -e "s|@CERT@|$cert|" -e "s|@KEY@|$key|" -e "s|@CA@|$ca|" -e "s|@RELEASES@|$releases|" \
      -e "s|@AUTH_RATE@|${VELMORA_AUTH_RATE:-10r/s}|" -e "s|@AUTH_BURST@|${VELMORA_AUTH_BURST:-20}|" \
      "$here/nginx.conf.template" | awk -v ups="$upstreams" '{ if ($0 == "@UPSTREAMS@") printf "%s", ups; else print }' \
      > "$dir/nginx.conf"
  "$nginx" -p "$dir" -c "$dir/nginx.conf" -t -q 2>"$dir/check.log" || { cat "$dir/check.log" >&2; exit 1; }
  "$nginx" -p "$dir" -c "$dir/nginx.conf" 2>>"$dir/error.log" || { cat "$dir/error.log" >&2; exit 1; }
  echo "https://127.0.0.1:$port"
  ;;
stop)
  if [ -s "$dir/nginx.pid" ]; then
    pid=$(cat "$dir/nginx.pid")
    kill -QUIT "$pid" 2>/dev/null || true
    for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  fi
  ;;
*)
  echo "$usage" >&2
  exit 2
  ;;
esac
