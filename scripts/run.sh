#!/usr/bin/env bash
# Runs the launcher against a local reference service, from a fresh clone:
# installs what is missing, builds, makes a local CA and a certificate for
# localhost, publishes the sample releases signed with a demo key, starts
# velmora-service and opens a launcher that trusts that key. Closing the
# launcher stops the service.
#
#   scripts/run.sh                  publish 1.0.0 and 1.1.0 (with the patch and the delta between them)
#   scripts/run.sh --first-release  publish 1.0.0 only; a later plain run then updates to 1.1.0 through the delta
#
# Everything lives in the state folder (.state/, or VELMORA_STATE_DIR): the
# certificates, the demo keys, the releases, the accounts database, the
# installation, and the launcher's home folder with its token file and kept
# release serial. Reset: rm -rf .state
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

publish="all"
case "${1:-}" in
  "") ;;
  --first-release) publish="first" ;;
  -h|--help) sed -n '2,14p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
  *) echo "run.sh: unknown argument '$1' (try --help)" >&2; exit 2 ;;
esac

state=${VELMORA_STATE_DIR:-$root/.state}
build=${VELMORA_BUILD_DIR:-build}
case "$build" in /*) ;; *) build=$root/$build ;; esac

bash scripts/setup.sh
VELMORA_BUILD_DIR=$build bash scripts/build.sh

mkdir -p "$state"
state=$(cd "$state" && pwd)
echo "run.sh: state folder $state (reset: rm -rf '$state')"

# A local CA, trusted by the launcher through SSL_CERT_FILE only, and a certificate for localhost.
tls=$state/tls
bash scripts/make_local_ca.sh "$tls"

# The sample releases, published into the service's releases folder.
bash scripts/make_sample_releases.sh "$state/sample" "$build" >/dev/null
releases=$state/releases
rm -rf "$releases"
mkdir -p "$releases"
cp "$state/sample/packages/Velmora-1.0.0.zip" "$releases/"
if [ "$publish" = all ]; then
  cp "$state/sample/packages/Velmora-1.1.0.zip" "$state/sample/packages/patch-1.0.0-to-1.1.0.zip" "$releases/"
  # The delta package, when the release tool found one smaller than the patch.
  cp "$state/sample/packages/"delta-*.vdelta "$releases/" 2>/dev/null || true
fi

# Release signing for the demo: a key pair of its own, kept in the state folder
# (a real private key lives offline, never beside the service), the releases
# signed, and a launcher that trusts that key through a root file beside it.
keys=$state/keys
[ -f "$keys/demo.key" ] || "$build/velmora-release" keygen --out "$keys" --name demo >/dev/null
[ -f "$keys/release_root.json" ] ||
  "$build/velmora-release" root --out "$keys/release_root.json" --threshold 1 "$keys/demo.pub" >/dev/null
# Seconds since 1970 as the serial, so that each run's document is newer than the last one the launcher kept.
"$build/velmora-release" --releases "$releases" sign --key "$keys/demo.key" --serial "$(date +%s)" --expires-days 7 \
  | sed 's/^/run.sh: /'
echo "run.sh: published $(cd "$releases" && ls | tr '\n' ' ')"

# The registry stand-in names the installation folder; the launcher's home keeps its token file.
mkdir -p "$state/home" "$state/tmp"
json_path=$(printf '%s' "$state/install" | sed 's/\\/\\\\/g; s/"/\\"/g')
printf '{"Software\\\\Velmora": {"MainProgramPath": "%s"}}\n' "$json_path" > "$state/registry.json"

log=$state/service.log
: > "$log"
"$build/velmora-service" --cert "$tls/service.pem" --key "$tls/service.key" --releases "$releases" \
  --db "$state/accounts.db" --port "${VELMORA_SERVICE_PORT:-0}" >>"$log" 2>&1 &
service_pid=$!
stop_service() {
  if kill -0 "$service_pid" 2>/dev/null; then
    kill "$service_pid" 2>/dev/null || true
    wait "$service_pid" 2>/dev/null || true
  fi
}
trap stop_service EXIT
trap 'exit 130' INT TERM

origin=""
for _ in $(seq 1 100); do
  line=$(grep -m1 '^velmora-service listening on ' "$log" || true)
  # The certificate names localhost; a Windows build (Schannel) matches a host name only.
  if [ -n "$line" ]; then origin=https://localhost:${line##*:}; break; fi
  kill -0 "$service_pid" 2>/dev/null || break
  sleep 0.1
done
if [ -z "$origin" ]; then
  echo "run.sh: velmora-service did not start:" >&2
  cat "$log" >&2
  exit 1
fi
echo "run.sh: velmora-service at $origin (log: $log)"

sample_log=$state/sample.log
touch "$sample_log"
seen=$(wc -l < "$sample_log")
# The signed demo's launcher: a copy with the trust root beside it, so that the
# build folder's own launcher stays without one. Its art is found one folder up.
launcher_dir=$state/launcher
mkdir -p "$launcher_dir"
cp "$build/velmora-launcher" "$launcher_dir/velmora-launcher"
cp "$keys/release_root.json" "$launcher_dir/release_root.json"
ln -sfn "$root/assets" "$state/assets"
launch=("$launcher_dir/velmora-launcher")
headless=0
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  headless=1
  echo "run.sh: no display; running under xvfb-run"
fi
echo "run.sh: opening the launcher (close it to stop the service)"

launcher=(env VELMORA_SERVER_URL="$origin" SSL_CERT_FILE="$tls/ca.pem" VELMORA_REGISTRY_FILE="$state/registry.json"
  HOME="$state/home" TEMP="$state/tmp" VELMORA_SAMPLE_LOG="$sample_log" "${launch[@]}")
# Runs the launcher, then waits a little for the main program's first line in its log.
wait_for_sample='"${@:3}"; s=$?; for _ in $(seq 1 50); do [ "$(wc -l < "$1")" -gt "$2" ] && break; sleep 0.1; done; exit $s'
status=0
if [ "$headless" = 1 ]; then
  # The virtual display ends with its command, so the main program gets a moment to start first.
  xvfb-run -a bash -c "$wait_for_sample" run-launcher "$sample_log" "$seen" "${launcher[@]}" || status=$?
else
  bash -c "$wait_for_sample" run-launcher "$sample_log" "$seen" "${launcher[@]}" || status=$?
fi

if [ "$(wc -l < "$sample_log")" -gt "$seen" ]; then
  echo "run.sh: the main program started: $(tail -n 1 "$sample_log")"
fi
echo "run.sh: launcher ended (status $status); stopping the service. State: $state (reset: rm -rf '$state')"
exit "$status"
