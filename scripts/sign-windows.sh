#!/usr/bin/env bash
# Signs one Windows executable in place with Authenticode and checks the
# signature against the publisher's certificate. scripts/package-windows.sh
# runs it for the launcher, and makensis for the installer and its uninstaller.
#   VELMORA_SIGN_CERT, VELMORA_SIGN_KEY   PEM files (without them: nothing is signed)
#   VELMORA_SIGN_TIMESTAMP_URL            optional RFC 3161 time-stamp server: the
#                                         signature then stays valid after the
#                                         certificate expires
#   VELMORA_SIGN_TIMESTAMP_CA             that server's CA (PEM), when the system's
#                                         bundle does not hold it
set -euo pipefail
file=$1
[ -n "${VELMORA_SIGN_CERT:-}" ] || exit 0
[ -n "${VELMORA_SIGN_KEY:-}" ] || { echo "sign-windows: VELMORA_SIGN_CERT without VELMORA_SIGN_KEY" >&2; exit 1; }
stamp=()
[ -z "${VELMORA_SIGN_TIMESTAMP_URL:-}" ] || stamp=(-ts "$VELMORA_SIGN_TIMESTAMP_URL")
stamp_ca=()
[ -z "${VELMORA_SIGN_TIMESTAMP_CA:-}" ] || stamp_ca=(-TSA-CAfile "$VELMORA_SIGN_TIMESTAMP_CA")
osslsigncode sign -certs "$VELMORA_SIGN_CERT" -key "$VELMORA_SIGN_KEY" -h sha256 -n "Velmora 登录器" \
  ${stamp[@]+"${stamp[@]}"} -in "$file" -out "$file.signed" >/dev/null
mv "$file.signed" "$file"
osslsigncode verify -CAfile "$VELMORA_SIGN_CERT" ${stamp_ca[@]+"${stamp_ca[@]}"} -in "$file" >/dev/null
