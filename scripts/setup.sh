#!/usr/bin/env bash
# Installs the Debian packages that building, testing and running the launcher need.
# Idempotent: only missing packages are installed.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git
  qtbase5-dev qtbase5-private-dev libqt5svg5-dev qt5-image-formats-plugins
  libcurl4-openssl-dev nlohmann-json3-dev libzip-dev libdeflate-dev libzstd-dev libsodium-dev
  libssl-dev libcpp-httplib-dev libsqlite3-dev libpq-dev openssl ca-certificates
  postgresql nginx python3
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  qttranslations5-l10n fonts-noto-cjk fonts-dejavu-core xvfb xauth imagemagick
  zip unzip curl xdotool time libarchive-tools
  clang clang-format clang-tidy libclang-rt-14-dev libcli11-dev
)
if [ "${VELMORA_WINDOWS:-0}" = 1 ]; then
  # The launcher's own libraries come from Debian's source packages
  # (scripts/build-windows-deps.sh): dpkg-dev unpacks them, autotools
  # regenerate libsodium's build files as Debian does.
  packages+=(g++-mingw-w64-x86-64 g++-mingw-w64-x86-64-posix wine wine64 dpkg-dev xz-utils nsis osslsigncode icoutils python3
    autoconf automake libtool)
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
