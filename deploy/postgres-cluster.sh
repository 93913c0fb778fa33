#!/usr/bin/env bash
# postgres-cluster.sh start DIR | restart DIR | stop DIR
# A throwaway PostgreSQL cluster under DIR for local runs and tests: no TCP port,
# only a Unix socket in DIR/socket (mode 0700). Run as root, the cluster runs as
# the postgres user. `start` prints the accounts store's URL for velmora-service:
#   postgresql:///velmora?host=DIR/socket&user=velmora
# `restart` stops it (ending every connection) and starts it again.
set -euo pipefail

usage="usage: postgres-cluster.sh start DIR | restart DIR | stop DIR"
action=${1:?$usage}
dir=$(realpath -m "${2:?$usage}")

bin=${VELMORA_PG_BIN:-}
if [ -z "$bin" ]; then
  bin=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -1)
fi
[ -x "$bin/initdb" ] || { echo "postgres-cluster.sh: PostgreSQL is not installed (run scripts/setup.sh)" >&2; exit 1; }

as_owner=()
if [ "$(id -u)" -eq 0 ]; then
  as_owner=(runuser -u postgres --)
fi

case "$action" in
start)
  mkdir -p "$dir"
  chmod 700 "$dir"
  if [ "$(id -u)" -eq 0 ]; then
    chown postgres: "$dir"
    "${as_owner[@]}" test -x "$dir" || {
      echo "postgres-cluster.sh: the postgres user cannot enter $dir; pick a folder whose parents it may pass (under /tmp, say)" >&2
      exit 1
    }
  fi
  "${as_owner[@]}" mkdir -p "$dir/data" "$dir/socket"
  "${as_owner[@]}" chmod 700 "$dir/socket"
  if [ ! -s "$dir/data/PG_VERSION" ]; then
    "${as_owner[@]}" "$bin/initdb" -D "$dir/data" -U postgres -A trust -E UTF8 --locale=C.UTF-8 >"$dir/initdb.log" 2>&1 \
      || { cat "$dir/initdb.log" >&2; exit 1; }
  fi
  "${as_owner[@]}" "$bin/pg_ctl" -D "$dir/data" -l "$dir/postgres.log" -w -t 60 \
    -o "-c listen_addresses='' -k $dir/socket -c max_connections=200 -c fsync=on" start >/dev/null \
    || { cat "$dir/postgres.log" >&2; exit 1; }
  psql=("${as_owner[@]}" "$bin/psql" -X -q -h "$dir/socket" -U postgres -d postgres -v ON_ERROR_STOP=1)
  if [ -z "$("${psql[@]}" -tAc "SELECT 1 FROM pg_roles WHERE rolname = 'velmora'")" ]; then
    "${psql[@]}" -c "CREATE ROLE velmora LOGIN" -c "CREATE DATABASE velmora OWNER velmora"
  fi
  echo "postgresql:///velmora?host=$dir/socket&user=velmora"
  ;;
restart)
  "${as_owner[@]}" "$bin/pg_ctl" -D "$dir/data" -l "$dir/postgres.log" -m fast -w -t 60 \
    -o "-c listen_addresses='' -k $dir/socket -c max_connections=200 -c fsync=on" restart >/dev/null \
    || { cat "$dir/postgres.log" >&2; exit 1; }
  ;;
stop)
  if [ -s "$dir/data/postmaster.pid" ]; then
    "${as_owner[@]}" "$bin/pg_ctl" -D "$dir/data" -m fast -w -t 60 stop >/dev/null
  fi
  ;;
*)
  echo "$usage" >&2
  exit 2
  ;;
esac
