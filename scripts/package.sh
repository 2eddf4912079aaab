#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the application, its bundled worker and the local test coordinator, and packs them into a Debian
# package, build-package/oskel-worker_<version>_<architecture>.deb. Install it with
#   sudo apt install ./build-package/oskel-worker_*.deb
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh
build=build-package
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DOSKEL_BUILD_TESTS=OFF -DOSKEL_BUILD_BENCH=OFF
cmake --build "$build" -j "$(nproc)"
rm -f "$build"/oskel-worker_*.deb
# Its dependencies are computed from the binaries by dpkg-shlibdeps.
(cd "$build" && cpack -G DEB)

deb=$(ls "$build"/oskel-worker_*.deb)
# The programs where the install layout puts them, below the package's prefix.
layoutPath() { sed -n "s/^ *\"$1\": \"\(.*\)\",\{0,1\}\$/\1/p" "$build/install-layout.json"; }
contents=$(dpkg-deb -c "$deb")
for program in application worker coordinator; do
    file=./usr/$(layoutPath "$program")
    if ! grep -q " $file\$" <<<"$contents"; then
        echo "The package lacks $file." >&2
        exit 1
    fi
done
echo "$deb"
