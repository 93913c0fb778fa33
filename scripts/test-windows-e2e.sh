#!/usr/bin/env bash
# The Windows launcher end to end under Wine, against the reference service on
# loopback: the per-user installer is installed in a fresh Wine prefix, and the
# installed launcher logs in through its window (xdotool under Xvfb), installs
# and starts the Windows sample main program, patches it on the next start
# with the saved token and updates it through a delta on the start after,
# goes through the system proxy set in the Wine registry, refuses a
# certificate from a CA it does not know and shows that failure in its error
# box. Then the installer refuses to upgrade over the running launcher and to
# downgrade; the launcher, started from its shortcut, updates itself to a
# signed 1.0.1 and gives up a broken 1.0.2; the uninstaller runs, and an
# installation for all users comes and goes. Ends with an "N passed, M
# failed" line.
#
# Builds what is missing first: the Linux service and release tool
# (scripts/build.sh) and the Windows package (scripts/package-windows.sh), as a
# test build: the launcher keeps the placeholder origin, and each start here
# names the local service in VELMORA_SERVER_URL.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
VELMORA_WINDOWS=1 bash scripts/setup.sh

linux_build=${VELMORA_BUILD_DIR:-build}
case "$linux_build" in /*) ;; *) linux_build=$root/$linux_build ;; esac
if [ ! -x "$linux_build/velmora-service" ] || [ ! -x "$linux_build/velmora-release" ]; then
  VELMORA_BUILD_DIR=$linux_build bash scripts/build.sh >/dev/null
fi
scratch=$(mktemp -d)
export WINEPREFIX="$scratch/prefix" WINEARCH=win64 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
# The system proxy counts only when no proxy variable is set.
unset http_proxy https_proxy HTTPS_PROXY all_proxy ALL_PROXY no_proxy NO_PROXY WAYLAND_DISPLAY
pids=()
cleanup() {
  wineserver -k >/dev/null 2>&1 || true
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  if [ -n "${VELMORA_E2E_KEEP:-}" ]; then echo "test-windows-e2e: kept $scratch"; else rm -rf "$scratch"; fi
}
trap cleanup EXIT

# A throwaway code-signing certificate: the package is signed as a publisher would sign it.
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=Velmora test publisher" \
  -addext "keyUsage=critical,digitalSignature" -addext "extendedKeyUsage=codeSigning" \
  -keyout "$scratch/sign.key" -out "$scratch/sign.pem" 2>/dev/null
# And a time-stamp server of its own, so that the signatures carry a time-stamp.
mkdir -p "$scratch/tsa"
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=Velmora test time-stamps" \
  -addext "keyUsage=critical,digitalSignature" -addext "extendedKeyUsage=critical,timeStamping" \
  -keyout "$scratch/tsa/tsa.key" -out "$scratch/tsa/tsa.pem" 2>/dev/null
python3 tests/windows/e2e/timestamp_server.py "$scratch/tsa" "$scratch/tsa/port" >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 1 50); do [ -s "$scratch/tsa/port" ] && break; sleep 0.2; done
[ -s "$scratch/tsa/port" ] || { echo "test-windows-e2e: the time-stamp server did not start" >&2; exit 1; }
packaged=$(VELMORA_TEST_BUILD=1 VELMORA_SIGN_CERT=$scratch/sign.pem VELMORA_SIGN_KEY=$scratch/sign.key \
  VELMORA_SIGN_TIMESTAMP_URL=http://127.0.0.1:$(cat "$scratch/tsa/port") VELMORA_SIGN_TIMESTAMP_CA=$scratch/tsa/tsa.pem \
  bash scripts/package-windows.sh)
installer=$root/$(sed -n 's/^package-windows: \(.*-setup\.exe\)$/\1/p' <<<"$packaged")
launcher_zip=$root/$(sed -n 's/^package-windows: \(.*-win64\.zip\)$/\1/p' <<<"$packaged")
mingw_build=${VELMORA_MINGW_BUILD_DIR:-build/mingw}
case "$mingw_build" in /*) ;; *) mingw_build=$root/$mingw_build ;; esac
stage=$mingw_build/stage

passed=0
failed=0
pass() { passed=$((passed + 1)); echo "PASS: $*"; }
fail() { failed=$((failed + 1)); echo "FAIL: $1"; shift; for line in "$@"; do echo "      $line"; done; }
# Waits up to $1 seconds for the command after it to succeed.
eventually() {
  local limit=$1
  shift
  for _ in $(seq 1 $((limit * 5))); do
    "$@" && return 0
    sleep 0.2
  done
  return 1
}

# A virtual display for every case; the window cases drive it with xdotool.
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$scratch/display" >/dev/null 2>&1 &
pids+=($!)
eventually 10 test -s "$scratch/display" || { echo "test-windows-e2e: Xvfb did not start" >&2; exit 1; }
export DISPLAY=:$(cat "$scratch/display")

timeout 300 wine wineboot --init </dev/null >"$scratch/wineboot.log" 2>&1 || {
  cat "$scratch/wineboot.log"
  echo "test-windows-e2e: wineboot failed" >&2
  exit 1
}
wineserver -w

# The service: a CA and a certificate for localhost, a second CA nobody trusts.
tls=$scratch/tls
bash scripts/make_local_ca.sh "$tls"
bash scripts/make_local_ca.sh "$scratch/stranger" "Unknown CA"
releases=$scratch/releases
mkdir -p "$releases"
"$linux_build/velmora-service" --cert "$tls/service.pem" --key "$tls/service.key" --releases "$releases" \
  --db "$scratch/accounts.db" --host 127.0.0.1 --port 0 >"$scratch/service.log" 2>&1 &
pids+=($!)
eventually 20 grep -q '^velmora-service listening on ' "$scratch/service.log" || {
  cat "$scratch/service.log" >&2
  exit 1
}
port=$(sed -nE 's/^velmora-service listening on https:\/\/[^:]+:([0-9]+)$/\1/p' "$scratch/service.log")
# Schannel matches an IP address against no certificate when a CA file is given: a host name it is.
origin=https://localhost:$port
service_requests() { grep -c '^127\.0\.0\.1 ' "$scratch/service.log" || true; }

# The sample main program as a Windows installation: Velmora.exe with the Qt DLLs it needs.
trees=$scratch/trees
packages=$scratch/packages
for v in 1.0.0 1.1.0 1.2.0; do
  "$linux_build/velmora-release" sample "$trees/$v" "$v" --main-exe "$mingw_build/velmora-sample-main.exe" \
    --blob-bytes 65536 >/dev/null
  cp "$stage"/*.dll "$stage/qt.conf" "$trees/$v/"
  mkdir -p "$trees/$v/platforms"
  cp "$stage/platforms/qwindows.dll" "$trees/$v/platforms/"
  # A few bytes in the middle of the data file: the delta rebuilds it from the installed one.
  [ "$v" != 1.2.0 ] || printf 'Velmora 1.2.0' | dd of="$trees/$v/_internal/data/assets.pak" bs=1 seek=30000 conv=notrunc 2>/dev/null
  "$linux_build/velmora-release" --releases "$packages" full "$trees/$v" "$v" >/dev/null
done
"$linux_build/velmora-release" --releases "$packages" patch "$trees/1.0.0" "$trees/1.1.0" 1.0.0 1.1.0 >/dev/null
"$linux_build/velmora-release" --releases "$packages" patch "$trees/1.1.0" "$trees/1.2.0" 1.1.0 1.2.0 >/dev/null
[ -f "$packages/delta-1.1.0-to-1.2.0.vdelta" ] || { echo "test-windows-e2e: no delta from 1.1.0 to 1.2.0" >&2; exit 1; }
cp "$packages/Velmora-1.0.0.zip" "$releases/"

account=e2e-user
# xdotool types ASCII only into Wine's windows.
password='Velmora-e2e-pass1'
curl -sS --cacert "$tls/ca.pem" -H 'Content-Type: application/json' \
  -d "{\"username\":\"$account\",\"password\":\"$password\"}" "$origin/api/auth/register" >"$scratch/register.json"

# The main program's folder, named in the registry's 64-bit view.
install_win='C:\velmora\Velmora'
install_unix=$WINEPREFIX/drive_c/velmora/Velmora
wine reg add 'HKLM\Software\Velmora' /v MainProgramPath /t REG_SZ /d "$install_win" /reg:64 /f >/dev/null 2>&1
sample_log=$scratch/sample.log
touch "$sample_log"
uninstall_key='Software\Microsoft\Windows\CurrentVersion\Uninstall\VelmoraLauncher'
# reg_value ROOT NAME: one value of the launcher's Apps entry in HKCU or HKLM, or nothing.
# Wine's reg has once given nothing for a value that was there: it is asked
# again unless it answered the value or that there is none.
reg_value() {
  local out="" attempt
  for attempt in 1 2 3; do
    out=$(wine reg query "$1\\$uninstall_key" /v "$2" /reg:64 2>&1 | tr -d '\r') || true
    case "$out" in *"$2"*REG_* | *"Unable to find"*) break ;; esac
    echo "reg query $1 $2: attempt $attempt answered: $out" >>"$scratch/reg.log"
  done
  sed -nE "s/^ +$2 +REG_[A-Z_]+ +(.*)$/\\1/p" <<<"$out"
}
version=$(sed -nE 's/^project\(VelmoraLauncher VERSION ([0-9.]+).*/\1/p' CMakeLists.txt)

# Starts the installed launcher in the background with the CA file $1; its output goes to $2.
start_launcher() {
  VELMORA_SERVER_URL=$origin SSL_CERT_FILE=$(winepath -w "$1") VELMORA_SAMPLE_LOG=$(winepath -w "$sample_log") \
    VELMORA_SAMPLE_QUIT_AFTER_MS=500 wine "$launcher_exe" </dev/null >"$2" 2>&1 &
  launcher_pid=$!
}
# Waits for the launcher to end; its status, or 124 when it ran past $1 seconds.
wait_launcher() {
  local limit=$1
  for _ in $(seq 1 $((limit * 5))); do
    if ! kill -0 "$launcher_pid" 2>/dev/null; then
      local status=0
      wait "$launcher_pid" || status=$?
      return "$status"
    fi
    sleep 0.2
  done
  kill "$launcher_pid" 2>/dev/null || true
  wineserver -k >/dev/null 2>&1 || true
  wait "$launcher_pid" 2>/dev/null || true
  return 124
}
# The launcher's main window: Wine names each window's class after its program.
launcher_window() {
  local w
  for w in $(xdotool search --onlyvisible --class velmora-launcher.exe 2>/dev/null); do
    case "$(xdotool getwindowname "$w" 2>/dev/null)" in "" | "Default IME") ;; *) echo "$w"; return 0 ;; esac
  done
  return 1
}
sample_started() { grep -q "^Velmora $1 started from " "$sample_log"; }
installed_version() { cat "$install_unix/version.txt" 2>/dev/null | tr -d '\r\n'; }

# 1. Per user by default: the user's programs folder, the user's Start menu, an
#    Apps entry in HKCU, nothing for all users.
status=0
wine "$installer" /S >"$scratch/installer.log" 2>&1 || status=$?
wineserver -w
launcher_dir_win=$(reg_value HKCU InstallLocation)
launcher_dir=""
[ -z "$launcher_dir_win" ] || launcher_dir=$(winepath -u "$launcher_dir_win" 2>/dev/null)
launcher_dir=${launcher_dir%/}
launcher_exe="$launcher_dir/velmora-launcher.exe"
programs=$(winepath -u 'C:\users' 2>/dev/null)
shortcut=$(find "$programs" -path '*/AppData/Roaming/Microsoft/Windows/Start Menu/Programs/Velmora 登录器.lnk' 2>/dev/null | head -n1)
missing=""
for f in velmora-launcher.exe Qt5Core.dll Qt5Widgets.dll platforms/qwindows.dll assets/logo.png qt.conf uninstall.exe; do
  [ -f "$launcher_dir/$f" ] || missing+=" $f"
done
entry=""
for v in DisplayName DisplayVersion DisplayIcon Publisher EstimatedSize UninstallString QuietUninstallString; do
  [ -n "$(reg_value HKCU "$v")" ] || entry+=" $v"
done
size=$(reg_value HKCU EstimatedSize)
if [ "$status" = 0 ] && [ -n "$launcher_dir" ] && [ -z "$missing" ] && [ -n "$shortcut" ] \
  && case "$launcher_dir_win" in 'C:\users\'*'\AppData\Local\Programs\Velmora Launcher') true ;; *) false ;; esac \
  && [ -z "$entry" ] && [ "$(reg_value HKCU DisplayVersion)" = "$version" ] && [ $((size)) -gt 1000 ] \
  && [ -z "$(reg_value HKLM InstallLocation)" ] && [ ! -e "$WINEPREFIX/drive_c/Program Files/Velmora Launcher" ]; then
  pass "installer: per user, in $launcher_dir_win, with its shortcut and Apps entry (HKCU)"
else
  fail "installer: per user, in the user's programs folder, with its shortcut and Apps entry (HKCU)" \
    "status: $status, folder: ${launcher_dir_win:-none}, missing:$missing" "shortcut: ${shortcut:-missing}" \
    "Apps entry lacks:$entry, EstimatedSize: ${size:-none}, HKLM: $(reg_value HKLM InstallLocation)"
fi
signed=yes
for exe in "$installer" "$launcher_exe" "$launcher_dir/uninstall.exe"; do
  osslsigncode verify -CAfile "$scratch/sign.pem" -TSA-CAfile "$scratch/tsa/tsa.pem" -in "$exe" >"$scratch/verify.log" 2>&1 \
    && grep -q '^Timestamp Server Signature verification: ok' "$scratch/verify.log" || signed="no: $exe"
done
if [ "$signed" = yes ]; then
  pass "Authenticode: the installer, the installed launcher and its uninstaller verify, time-stamped"
else
  fail "Authenticode: the installer, the installed launcher and its uninstaller verify, time-stamped" \
    "$signed" "$(tail -n 3 "$scratch/verify.log")"
fi

# The launcher's version resource carries the project's version; its manifest runs it as the
# invoking user, per-monitor DPI aware, on Windows 7 to 11.
wrestool -x --raw -t 16 "$launcher_exe" 2>/dev/null | python3 -c '
import sys
text = sys.stdin.buffer.read().decode("utf-16-le", "replace")
print("\n".join(part for part in text.split("\0") if part))' >"$scratch/version-resource.txt" || true
wrestool -x --raw -t 24 "$launcher_exe" >"$scratch/manifest.xml" 2>/dev/null || true
lacks=""
grep -qx "$version" "$scratch/version-resource.txt" || lacks+=" FileVersion"
grep -qx "Velmora 登录器" "$scratch/version-resource.txt" || lacks+=" ProductName"
for want in 'level="asInvoker"' '>PerMonitor<' '>true/pm<' '{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}' \
  '{35138b9a-5d96-4fbd-8e2d-a2440225f93a}' '>UTF-8<'; do
  grep -qF "$want" "$scratch/manifest.xml" || lacks+=" $want"
done
if [ -z "$lacks" ]; then
  pass "the launcher carries its version ($version) and its application manifest"
else
  fail "the launcher carries its version ($version) and its application manifest" "lacks:$lacks"
fi

# 2. No token yet: the window asks for a login; "记住密码" keeps it. Then a fresh install and start.
start_launcher "$tls/ca.pem" "$scratch/launcher-1.log"
window=""
if eventually 60 launcher_window >/dev/null; then window=$(launcher_window); fi
if [ -n "$window" ]; then
  sleep 1
  xdotool windowfocus --sync "$window" 2>/dev/null || true
  xdotool type --delay 40 "$account"
  xdotool key Tab
  xdotool type --delay 40 "$password"
  xdotool key Tab space shift+Tab Return
fi
status=0
wait_launcher 120 || status=$?
token_file=$(find "$WINEPREFIX/drive_c/users" -path '*/.velmora/token.json' 2>/dev/null | head -n1)
if [ -n "$window" ] && [ "$status" = 0 ] && sample_started 1.0.0 && [ "$(installed_version)" = 1.0.0 ] \
  && [ -n "$token_file" ] && ! grep -qF "$password" "$token_file"; then
  pass "login in the window, then a fresh install of 1.0.0 and its start"
else
  fail "login in the window, then a fresh install of 1.0.0 and its start" "window: ${window:-none}, status: $status" \
    "installed: $(installed_version)" "token file: ${token_file:-none}" "$(tail -n 5 "$scratch/launcher-1.log")"
fi

# 3. The saved token verifies without a window; the patch to 1.1.0 is applied and the program started.
cp "$packages/Velmora-1.1.0.zip" "$packages/patch-1.0.0-to-1.1.0.zip" "$releases/"
start_launcher "$tls/ca.pem" "$scratch/launcher-2.log"
status=0
wait_launcher 120 || status=$?
if [ "$status" = 0 ] && sample_started 1.1.0 && [ "$(installed_version)" = 1.1.0 ] \
  && grep -q ' GET [^ ]*patch-1\.0\.0-to-1\.1\.0\.zip 20[06]$' "$scratch/service.log" \
  && ! grep -q ' GET [^ ]*Velmora-1\.1\.0\.zip ' "$scratch/service.log"; then
  pass "saved token: patch 1.0.0 to 1.1.0 and start"
else
  fail "saved token: patch 1.0.0 to 1.1.0 and start" "status: $status, installed: $(installed_version)" \
    "$(tail -n 5 "$scratch/launcher-2.log")" "$(grep -E ' (GET|HEAD) ' "$scratch/service.log" | tail -n 4)"
fi

# 3b. A delta is offered beside the patch to 1.2.0: the launcher downloads it instead of the patch,
#     rebuilds the changed files from the installed ones and leaves exactly the 1.2.0 tree, with no
#     staging folder and no package behind.
cp "$packages/Velmora-1.2.0.zip" "$packages/patch-1.1.0-to-1.2.0.zip" "$packages/delta-1.1.0-to-1.2.0.vdelta" "$releases/"
(cd "$trees/1.2.0" && find . -type f -exec sha256sum {} +) >"$scratch/tree-1.2.0.sha256"
changed=$( (cd "$trees/1.1.0" && sha256sum --quiet -c "$scratch/tree-1.2.0.sha256" 2>/dev/null || true) | wc -l)
start_launcher "$tls/ca.pem" "$scratch/launcher-delta.log"
status=0
wait_launcher 120 || status=$?
differs=$(cd "$install_unix" && sha256sum --quiet -c "$scratch/tree-1.2.0.sha256" 2>&1 | head -n 3) || true
left=$(find "$install_unix/.velmora-staging" "$(dirname "$install_unix")"/*.vdelta "$(dirname "$install_unix")"/*.zip \
  "$install_unix"/*.zip 2>/dev/null | head -n 3) || true
if [ "$status" = 0 ] && sample_started 1.2.0 && [ "$(installed_version)" = 1.2.0 ] && [ -z "$differs" ] && [ -z "$left" ] \
  && grep -q "^\[差分更新\] 已重建 $changed 个文件" "$scratch/launcher-delta.log" \
  && grep -q ' GET [^ ]*delta-1\.1\.0-to-1\.2\.0\.vdelta 20[06]$' "$scratch/service.log" \
  && ! grep -qE ' GET [^ ]*(patch-1\.1\.0-to-1\.2\.0\.zip|Velmora-1\.2\.0\.zip) ' "$scratch/service.log"; then
  pass "saved token: delta 1.1.0 to 1.2.0 applied ($changed files rebuilt from" \
    "$(stat -c %s "$packages/delta-1.1.0-to-1.2.0.vdelta") bytes, the patch has $(stat -c %s "$packages/patch-1.1.0-to-1.2.0.zip")), and start"
else
  fail "saved token: delta 1.1.0 to 1.2.0 applied, the tree is 1.2.0's, and start" \
    "status: $status, installed: $(installed_version), files changed: $changed" "differs: ${differs:-nothing}" "left: ${left:-nothing}" \
    "$(tail -n 5 "$scratch/launcher-delta.log")" "$(grep -E ' (GET|HEAD) ' "$scratch/service.log" | tail -n 4)"
fi

# 4. The Windows user's proxy (Internet Settings in the registry): every request goes through it.
python3 tests/windows/e2e/connect_proxy.py "$scratch/proxy.port" "$scratch/proxy.log" >/dev/null 2>&1 &
pids+=($!)
eventually 10 test -s "$scratch/proxy.port" || { echo "test-windows-e2e: the proxy did not start" >&2; exit 1; }
proxy=127.0.0.1:$(cat "$scratch/proxy.port")
touch "$scratch/proxy.log"
# DefaultConnectionSettings: version, counter, flags (direct | manual proxy), proxy, bypass, script,
# padding. Windows sends loopback past any proxy unless the bypass list says "<-loopback>".
settings=$(python3 -c '
import struct, sys
text = lambda s: struct.pack("<I", len(s)) + s.encode()
print((struct.pack("<III", 0x46, 1, 3) + text(sys.argv[1]) + text("<-loopback>") + text("") + bytes(32)).hex())
' "$proxy")
wine reg add 'HKCU\Software\Microsoft\Windows\CurrentVersion\Internet Settings\Connections' \
  /v DefaultConnectionSettings /t REG_BINARY /d "$settings" /reg:64 /f >/dev/null 2>&1
before=$(service_requests)
start_launcher "$tls/ca.pem" "$scratch/launcher-3.log"
status=0
wait_launcher 120 || status=$?
after=$(service_requests)
# A run's calls share one connection, so one CONNECT may carry them all.
if [ "$status" = 0 ] && [ "$(grep -c "^CONNECT localhost:$port$" "$scratch/proxy.log")" -ge 1 ] \
  && [ "$after" -gt "$before" ] && [ "$(grep -c "^Velmora 1.2.0 started" "$sample_log")" -ge 2 ]; then
  pass "system proxy: the requests went through the proxy in the registry"
else
  fail "system proxy: the requests went through the proxy in the registry" "status: $status" \
    "proxy log: $(tr '\n' ' ' <"$scratch/proxy.log")" "$(tail -n 5 "$scratch/launcher-3.log")"
fi
wine reg delete 'HKCU\Software\Microsoft\Windows\CurrentVersion\Internet Settings\Connections' \
  /v DefaultConnectionSettings /reg:64 /f >/dev/null 2>&1

# 5. A CA file that does not hold the service's CA: nothing is sent; the token is not taken as valid.
before=$(service_requests)
starts_before=$(wc -l <"$sample_log")
start_launcher "$scratch/stranger/ca.pem" "$scratch/launcher-4.log"
window=""
if eventually 60 launcher_window >/dev/null; then window=$(launcher_window); fi
sleep 2
after=$(service_requests)
kill -0 "$launcher_pid" 2>/dev/null && running=yes || running=no
wait_launcher 1 || true
if [ -n "$window" ] && [ "$running" = yes ] && [ "$after" = "$before" ] && [ "$(wc -l <"$sample_log")" = "$starts_before" ]; then
  pass "unknown CA: refused, the login window shown, nothing started"
else
  fail "unknown CA: refused, the login window shown, nothing started" "window: ${window:-none}, running: $running" \
    "requests before/after: $before/$after" "$(tail -n 5 "$scratch/launcher-4.log")"
fi

# 5b. A failed login in the window: the error box opens over the dimmed window with rounded corners
# (its corner pixel shows the window beneath) and an edge that stands out from its body (20 and 40
# levels of lightness at least, either way), and Return closes it, leaving the launcher open.
# pixel_lightness X Y: the lightness (0-255) of one pixel of the screen.
pixel_lightness() {
  import -window root -crop "1x1+$1+$2" -depth 8 txt:- 2>/dev/null |
    sed -n 's/.*(\([0-9]*\),\([0-9]*\),\([0-9]*\).*/\1 \2 \3/p' | head -n1 |
    awk '{ max = $1; min = $1; for (i = 2; i <= 3; i++) { if ($i > max) max = $i; if ($i < min) min = $i }
           print int((max + min) / 2) }'
}
error_box() { xdotool search --onlyvisible --name '^错误$' 2>/dev/null | head -n1 | grep .; }
start_launcher "$scratch/stranger/ca.pem" "$scratch/launcher-5.log"
window=""
box=""
if eventually 60 launcher_window >/dev/null; then window=$(launcher_window); fi
if [ -n "$window" ]; then
  sleep 1
  xdotool windowfocus --sync "$window" 2>/dev/null || true
  # The saved login fills both fields and puts the focus on "登录"; a saved
  # name alone puts it in the password field.
  grep -q '"password"' "$token_file" 2>/dev/null || xdotool type --delay 40 "$password"
  xdotool key Return
  if eventually 30 error_box >/dev/null; then box=$(error_box); fi
fi
corner="" edge="" inside=""
if [ -n "$box" ]; then
  sleep 1
  eval "$(xdotool getwindowgeometry --shell "$box")"
  import -window root "$scratch/error-box.png" 2>/dev/null || true  # kept with VELMORA_E2E_KEEP
  corner=$(pixel_lightness "$X" "$Y")
  edge=$(pixel_lightness $((X + WIDTH / 2)) "$Y")
  inside=$(pixel_lightness $((X + WIDTH / 2)) $((Y + 12)))
  xdotool windowfocus --sync "$box" 2>/dev/null || true
  xdotool key Return
fi
closed=no
if [ -n "$box" ] && eventually 10 sh -c '! xdotool search --onlyvisible --name "^错误$" >/dev/null 2>&1'; then closed=yes; fi
kill -0 "$launcher_pid" 2>/dev/null && running=yes || running=no
wait_launcher 1 || true
if [ -n "$box" ] && [ -n "$corner" ] && [ -n "$edge" ] && [ -n "$inside" ] && [ $(( (inside - corner) * (inside - corner) )) -ge 400 ] \
  && [ $(( (inside - edge) * (inside - edge) )) -ge 1600 ] && [ "$closed" = yes ] && [ "$running" = yes ]; then
  pass "error box: rounded corners and an edge over the dimmed window, closed by Return" \
    "(lightness corner/edge/inside: $corner/$edge/$inside)"
else
  fail "error box: rounded corners and an edge over the dimmed window, closed by Return" \
    "window: ${window:-none}, box: ${box:-none}, closed: $closed, running: $running" \
    "lightness corner/edge/inside: ${corner:-?}/${edge:-?}/${inside:-?}" "$(tail -n 5 "$scratch/launcher-5.log")"
fi

# 6. An upgrade over the running launcher would leave it half replaced: with /S the installer
#    exits with 3 and changes neither a file nor the Apps entry, and so does the uninstaller.
#    Once the launcher is closed, the same installer goes through.
# tree_state: the installed files with their sizes and times.
tree_state() { (cd "$launcher_dir" && find . -type f -printf '%p %s %T@\n' | LC_ALL=C sort | md5sum) 2>/dev/null; }
set_installed_version() {
  wine reg add "HKCU\\$uninstall_key" /v DisplayVersion /t REG_SZ /d "$1" /reg:64 /f >/dev/null 2>&1
}
set_installed_version 0.9.0
start_launcher "$scratch/stranger/ca.pem" "$scratch/launcher-6.log"
window=""
if eventually 60 launcher_window >/dev/null; then window=$(launcher_window); fi
before=$(tree_state)
upgrade=0
wine "$installer" /S >>"$scratch/installer.log" 2>&1 || upgrade=$?
removal=0
# _?= runs the uninstaller in place, so that its exit code is its own; NSIS wants it last and
# unquoted, which wine's quoting of arguments with spaces would not give, so a batch file runs it.
printf '@"%s\\uninstall.exe" /S _?=%s\r\n@exit /b %%ERRORLEVEL%%\r\n' "$launcher_dir_win" "$launcher_dir_win" \
  >"$WINEPREFIX/drive_c/uninstall-in-place.bat"
timeout 120 wine cmd /c 'C:\uninstall-in-place.bat' >"$scratch/uninstaller.log" 2>&1 || removal=$?
after=$(tree_state)
recorded=$(reg_value HKCU DisplayVersion)
kill -0 "$launcher_pid" 2>/dev/null && running=yes || running=no
wait_launcher 1 || true
wineserver -w
closed=0
wine "$installer" /S >>"$scratch/installer.log" 2>&1 || closed=$?
if [ -n "$window" ] && [ "$running" = yes ] && [ "$upgrade" = 3 ] && [ "$removal" = 3 ] && [ "$before" = "$after" ] \
  && [ "$recorded" = 0.9.0 ] && [ "$closed" = 0 ] && [ "$(reg_value HKCU DisplayVersion)" = "$version" ]; then
  pass "upgrade and uninstall over the running launcher refused (exit 3, nothing changed); closed, the upgrade runs"
else
  fail "upgrade and uninstall over the running launcher refused (exit 3, nothing changed); closed, the upgrade runs" \
    "window: ${window:-none}, running: $running, installer: $upgrade, uninstaller: $removal, closed: $closed" \
    "files unchanged: $([ "$before" = "$after" ] && echo yes || echo no), recorded: $recorded"
fi

# 7. A newer version installed: the silent installer refuses to downgrade (exit 4), changing nothing.
set_installed_version 99.0.0
before=$(tree_state)
downgrade=0
wine "$installer" /S >>"$scratch/installer.log" 2>&1 || downgrade=$?
if [ "$downgrade" = 4 ] && [ "$(tree_state)" = "$before" ] && [ "$(reg_value HKCU DisplayVersion)" = 99.0.0 ]; then
  pass "downgrade refused with /S (exit 4, nothing changed)"
else
  fail "downgrade refused with /S (exit 4, nothing changed)" "installer: $downgrade" \
    "files unchanged: $([ "$(tree_state)" = "$before" ] && echo yes || echo no), recorded: $(reg_value HKCU DisplayVersion)"
fi
set_installed_version "$version"

# 7b. The launcher updates itself. With a trust root beside the installed launcher (where a build
#     without one built in takes it) and launcher 1.0.1 in the signed release document, 1.0.0
#     started from its shortcut unpacks 1.0.1 beside itself, hands the start over to it, and 1.0.1
#     confirms its start and provisions the main program; the installed files stay as they are.
keys=$scratch/keys
"$linux_build/velmora-release" keygen --out "$keys" --name publisher >/dev/null
"$linux_build/velmora-release" root --out "$keys/release_root.json" --threshold 1 "$keys/publisher.pub" >/dev/null
cp "$keys/release_root.json" "$launcher_dir/"
# publish_launcher VERSION [PROGRAM]: the shipped launcher folder with the trust root (or PROGRAM
# as its executable), packed and signed into the release document.
publish_launcher() {
  local tree=$scratch/launcher-$1
  rm -rf "$tree" "$scratch/unpacked"
  mkdir -p "$scratch/unpacked"
  (cd "$scratch/unpacked" && unzip -q "$launcher_zip")
  mv "$scratch/unpacked"/* "$tree"
  [ -z "${2:-}" ] || cp "$2" "$tree/velmora-launcher.exe"
  cp "$keys/release_root.json" "$tree/"
  "$linux_build/velmora-release" --releases "$releases" launcher "$tree" "$1" --platform win64 >/dev/null
  "$linux_build/velmora-release" --releases "$releases" sign --key "$keys/publisher.key" >/dev/null
}
# versions_state FIELD: one field of the launcher's versions file, as JSON.
versions_state() {
  python3 -c 'import json, sys
try:
    print(json.dumps(json.load(open(sys.argv[1])).get(sys.argv[2])))
except OSError:
    print("none")' "$launcher_dir/launcher-versions.json" "$1"
}
launcher_gets() { grep -c " GET /api/launcher/velmora-launcher-$1-win64\.zip 20[06]$" "$scratch/service.log" || true; }
publish_launcher 1.0.1
installed_sum=$(sha256sum <"$launcher_exe")
starts_before=$(grep -c "^Velmora 1.2.0 started" "$sample_log")
# Wine's start does not wait for what a shortcut starts: the run is over when Wine has no process left.
VELMORA_SERVER_URL=$origin SSL_CERT_FILE=$(winepath -w "$tls/ca.pem") VELMORA_SAMPLE_LOG=$(winepath -w "$sample_log") \
  VELMORA_SAMPLE_QUIT_AFTER_MS=500 wine start /unix "$shortcut" </dev/null >"$scratch/launcher-update.log" 2>&1 || true
status=0
timeout 180 wineserver -w || status=$?
if [ "$status" = 0 ] && [ "$(versions_state current)" = '"1.0.1"' ] && [ "$(versions_state trial)" = null ] \
  && [ -f "$launcher_dir/app-1.0.1/velmora-launcher.exe" ] && [ "$(launcher_gets 1.0.1)" = 1 ] \
  && [ "$(sha256sum <"$launcher_exe")" = "$installed_sum" ] \
  && [ "$(grep -c "^Velmora 1.2.0 started" "$sample_log")" -gt "$starts_before" ]; then
  pass "self-update: 1.0.0 from its shortcut updates itself to 1.0.1, which starts and provisions"
else
  fail "self-update: 1.0.0 from its shortcut updates itself to 1.0.1, which starts and provisions" \
    "status: $status, current: $(versions_state current), trial: $(versions_state trial), package fetched: $(launcher_gets 1.0.1)" \
    "folder: $(ls "$launcher_dir" | tr '\n' ' ')" "$(tail -n 5 "$scratch/launcher-update.log")"
fi

# 7c. A broken 1.0.2 (it ends at once without a window): 1.0.1 unpacks it and hands over, 1.0.2
#     fails its two starts and is marked bad, and 1.0.1 runs and provisions in the same start. The
#     next start does not fetch 1.0.2 again.
printf 'int main(void) { return 3; }\n' >"$scratch/broken.c"
x86_64-w64-mingw32-gcc -o "$scratch/broken.exe" "$scratch/broken.c"
publish_launcher 1.0.2 "$scratch/broken.exe"
starts_before=$(grep -c "^Velmora 1.2.0 started" "$sample_log")
start_launcher "$tls/ca.pem" "$scratch/launcher-broken.log"
status=0
wait_launcher 180 || status=$?
start_launcher "$tls/ca.pem" "$scratch/launcher-broken-2.log"
again=0
wait_launcher 120 || again=$?
if [ "$status" = 0 ] && [ "$again" = 0 ] && [ "$(versions_state current)" = '"1.0.1"' ] \
  && [ "$(versions_state bad)" = '["1.0.2"]' ] && [ ! -e "$launcher_dir/app-1.0.2" ] && [ "$(launcher_gets 1.0.2)" = 1 ] \
  && [ "$(grep -c "^Velmora 1.2.0 started" "$sample_log")" -ge $((starts_before + 2)) ]; then
  pass "self-update: a broken 1.0.2 is given up after two starts, 1.0.1 runs, and 1.0.2 is not fetched again"
else
  fail "self-update: a broken 1.0.2 is given up after two starts, 1.0.1 runs, and 1.0.2 is not fetched again" \
    "status: $status then $again, current: $(versions_state current), bad: $(versions_state bad)" \
    "package fetched: $(launcher_gets 1.0.2) times, folder: $(ls "$launcher_dir" | tr '\n' ' ')" \
    "$(tail -n 5 "$scratch/launcher-broken.log")"
fi

# 7d. With the updated launcher running, the installer and the uninstaller still refuse (exit 3) and
#     change nothing.
start_launcher "$scratch/stranger/ca.pem" "$scratch/launcher-running.log"
window=""
if eventually 60 launcher_window >/dev/null; then window=$(launcher_window); fi
before=$(tree_state)
upgrade=0
wine "$installer" /S >>"$scratch/installer.log" 2>&1 || upgrade=$?
removal=0
timeout 120 wine cmd /c 'C:\uninstall-in-place.bat' >>"$scratch/uninstaller.log" 2>&1 || removal=$?
after=$(tree_state)
kill -0 "$launcher_pid" 2>/dev/null && running=yes || running=no
wait_launcher 1 || true
wineserver -w
if [ -n "$window" ] && [ "$running" = yes ] && [ "$upgrade" = 3 ] && [ "$removal" = 3 ] && [ "$before" = "$after" ]; then
  pass "self-update: over the running 1.0.1 the installer and the uninstaller refuse (exit 3, nothing changed)"
else
  fail "self-update: over the running 1.0.1 the installer and the uninstaller refuse (exit 3, nothing changed)" \
    "window: ${window:-none}, running: $running, installer: $upgrade, uninstaller: $removal" \
    "files unchanged: $([ "$before" = "$after" ] && echo yes || echo no)"
fi
# 7e. 1.0.1 running alone (its starter gone): the uninstaller still finds it in use and refuses.
saved_exe=$launcher_exe
launcher_exe=$launcher_dir/app-1.0.1/velmora-launcher.exe
start_launcher "$scratch/stranger/ca.pem" "$scratch/launcher-alone.log"
launcher_exe=$saved_exe
window=""
if eventually 60 launcher_window >/dev/null; then window=$(launcher_window); fi
before=$(tree_state)
removal=0
timeout 120 wine cmd /c 'C:\uninstall-in-place.bat' >>"$scratch/uninstaller.log" 2>&1 || removal=$?
after=$(tree_state)
kill -0 "$launcher_pid" 2>/dev/null && running=yes || running=no
wait_launcher 1 || true
wineserver -w
if [ -n "$window" ] && [ "$running" = yes ] && [ "$removal" = 3 ] && [ "$before" = "$after" ]; then
  pass "self-update: with 1.0.1 running alone the uninstaller refuses (exit 3, nothing changed)"
else
  fail "self-update: with 1.0.1 running alone the uninstaller refuses (exit 3, nothing changed)" \
    "window: ${window:-none}, running: $running, uninstaller: $removal" \
    "files unchanged: $([ "$before" = "$after" ] && echo yes || echo no)"
fi
# The trust root was put there by hand, so it goes by hand; the versions are the uninstaller's.
rm -f "$launcher_dir/release_root.json"

# 8. The uninstaller removes the launcher, its shortcut and its Apps entry, and leaves the main
#    program alone; silent, it keeps the saved login. /REMOVELOGIN removes that too.
wine "$(reg_value HKCU QuietUninstallString | sed -E 's/^"([^"]*)".*/\1/')" /S >>"$scratch/uninstaller.log" 2>&1 || true
wineserver -w
eventually 30 test ! -e "$launcher_dir" || true
if [ ! -e "$launcher_dir" ] && [ ! -e "$shortcut" ] && [ -z "$(reg_value HKCU InstallLocation)" ] \
  && [ -f "$install_unix/Velmora.exe" ] && [ -f "$token_file" ]; then
  pass "uninstaller: the launcher, its shortcut and Apps entry removed; the main program and the saved login kept"
else
  fail "uninstaller: the launcher, its shortcut and Apps entry removed; the main program and the saved login kept" \
    "left: $(find "$launcher_dir" 2>/dev/null | head -n 5 | tr '\n' ' ')" "Apps entry: $(reg_value HKCU InstallLocation)" \
    "token file: $([ -f "$token_file" ] && echo kept || echo gone)"
fi
wine "$installer" /S >>"$scratch/installer.log" 2>&1 || true
wine "$launcher_dir_win\\uninstall.exe" /S /REMOVELOGIN >>"$scratch/uninstaller.log" 2>&1 || true
wineserver -w
eventually 30 test ! -e "$launcher_dir" || true
if [ ! -e "$launcher_dir" ] && [ -n "$token_file" ] && [ ! -e "$(dirname "$token_file")" ]; then
  pass "uninstaller with /REMOVELOGIN: the saved login removed too"
else
  fail "uninstaller with /REMOVELOGIN: the saved login removed too" \
    "left: $(find "$launcher_dir" "$(dirname "${token_file:-/nonexistent}")" 2>/dev/null | head -n 5 | tr '\n' ' ')"
fi

# 9. /ALLUSERS: Program Files, the common Start menu, HKLM; its uninstaller removes all three.
machine_dir="$WINEPREFIX/drive_c/Program Files/Velmora Launcher"
machine_shortcut="$WINEPREFIX/drive_c/ProgramData/Microsoft/Windows/Start Menu/Programs/Velmora 登录器.lnk"
status=0
wine "$installer" /S /ALLUSERS >>"$scratch/installer.log" 2>&1 || status=$?
wineserver -w
installed="$([ -f "$machine_dir/velmora-launcher.exe" ] && [ -f "$machine_shortcut" ] && echo yes || echo no)"
location=$(reg_value HKLM InstallLocation)
user_entry=$(reg_value HKCU InstallLocation)
wine "$(reg_value HKLM QuietUninstallString | sed -E 's/^"([^"]*)".*/\1/')" /S >>"$scratch/uninstaller.log" 2>&1 || true
wineserver -w
eventually 30 test ! -e "$machine_dir" || true
if [ "$status" = 0 ] && [ "$installed" = yes ] && [ "$location" = 'C:\Program Files\Velmora Launcher' ] && [ -z "$user_entry" ] \
  && [ ! -e "$machine_dir" ] && [ ! -e "$machine_shortcut" ] && [ -z "$(reg_value HKLM InstallLocation)" ]; then
  pass "/ALLUSERS: installed for all users (Program Files, HKLM) and uninstalled"
else
  fail "/ALLUSERS: installed for all users (Program Files, HKLM) and uninstalled" \
    "status: $status, installed: $installed, HKLM entry: ${location:-none}, HKCU entry: ${user_entry:-none}" \
    "left: $(find "$machine_dir" "$machine_shortcut" 2>/dev/null | head -n 3 | tr '\n' ' ')"
fi

# 10. A shipped build needs its service origin: without one, and not told it is a test build,
#     packaging refuses before it builds anything.
status=0
env -u VELMORA_TEST_BUILD VELMORA_MINGW_BUILD_DIR="$scratch/no-build" bash scripts/package-windows.sh \
  >"$scratch/package-refused.log" 2>&1 || status=$?
if [ "$status" = 2 ] && grep -q 'no service origin' "$scratch/package-refused.log" && [ ! -e "$scratch/no-build" ]; then
  pass "package-windows.sh refuses a build without a service origin"
else
  fail "package-windows.sh refuses a build without a service origin" "status: $status" \
    "$(tail -n 2 "$scratch/package-refused.log")"
fi

echo "windows e2e: $passed passed, $failed failed"
[ "$failed" = 0 ]
