#!/usr/bin/env bash
# Installs the Debian packages that building and testing seatwatch need, and
# nothing when they are all there already.
set -euo pipefail

packages=(cmake g++ make libgtest-dev pkg-config libwebp-dev nlohmann-json3-dev nettle-dev
  libmicrohttpd-dev libgnutls28-dev libcrypt-dev libyaml-cpp-dev libre2-dev zlib1g-dev
  libcurl4-gnutls-dev "$@")
missing=()
for p in "${packages[@]}"; do
  [ "$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null)" = "install ok installed" ] ||
    missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
echo "Installing: ${missing[*]}"
"${sudo[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
