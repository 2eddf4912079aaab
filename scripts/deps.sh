#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs the Debian packages the build and the tests need, only when some are missing.
set -euo pipefail

packages=(
    cmake ninja-build g++ pkg-config
    nlohmann-json3-dev libssl-dev
    qt6-base-dev qt6-base-dev-tools libgl-dev libqt6svg6
    libgtest-dev libgmock-dev
    libcurl4-openssl-dev libmicrohttpd-dev libsqlite3-dev libcli11-dev libxcb1-dev curl openssl
    libcpp-httplib-dev zlib1g-dev libpq-dev chromium
    postgresql-15 nginx
    xvfb xauth dbus-daemon dbus-bin libglib2.0-bin systemd
    imagemagick x11-utils xdotool openbox libxcb-damage0-dev libxcb-xtest0-dev
    desktop-file-utils appstream librsvg2-bin lintian
    python3-gi gir1.2-atspi-2.0 at-spi2-core
    clang libclang-rt-14-dev
    dpkg-dev file
    mount
)
if [[ "${1:-}" == "--runtime-only" ]]; then
    packages=(cmake ninja-build g++ pkg-config nlohmann-json3-dev libssl-dev qt6-base-dev libgl-dev libqt6svg6
              libcurl4-openssl-dev libmicrohttpd-dev libsqlite3-dev libcli11-dev libxcb1-dev curl openssl libpq-dev)
fi

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

echo "Installing: ${missing[*]}"
sudo=()
[[ $(id -u) -ne 0 ]] && sudo=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
