#!/usr/bin/env bash
# make_local_ca.sh DIR [CA_NAME]: a local CA (DIR/ca.pem) and a certificate for
# localhost signed by it (DIR/service.pem, DIR/service.key). Kept when present.
set -euo pipefail
tls=$1
name=${2:-Velmora local CA}
if [ -s "$tls/service.pem" ] && [ -s "$tls/service.key" ] && [ -s "$tls/ca.pem" ]; then
  exit 0
fi
rm -rf "$tls"
mkdir -p "$tls"
chmod 700 "$tls"
openssl req -x509 -newkey rsa:2048 -nodes -days 825 -subj "/CN=$name" \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
  -keyout "$tls/ca.key" -out "$tls/ca.pem" 2>/dev/null
openssl req -newkey rsa:2048 -nodes -subj "/CN=localhost" \
  -keyout "$tls/service.key" -out "$tls/service.csr" 2>/dev/null
printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\n' > "$tls/service.ext"
openssl x509 -req -days 825 -in "$tls/service.csr" -CA "$tls/ca.pem" -CAkey "$tls/ca.key" \
  -CAcreateserial -extfile "$tls/service.ext" -out "$tls/service.pem" 2>/dev/null
rm -f "$tls/service.csr" "$tls/service.ext"
