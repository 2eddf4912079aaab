#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs what is missing, builds everything and runs every test under CTest.
#   scripts/test.sh              the normal build, in build/
#   scripts/test.sh --sanitize   AddressSanitizer + UndefinedBehaviorSanitizer, in build-asan/
set -euo pipefail
cd "$(dirname "$0")/.."

"scripts/deps.sh"

build=build
flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DOSKEL_BUILD_TESTS=ON -DOSKEL_BUILD_BENCH=ON)
if [[ "${1:-}" == "--sanitize" ]]; then
    build=build-asan
    flags=(-DCMAKE_BUILD_TYPE=Debug -DOSKEL_SANITIZE=ON -DOSKEL_BUILD_TESTS=ON -DOSKEL_BUILD_BENCH=ON)
    export ASAN_OPTIONS=detect_leaks=0:abort_on_error=1
    export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
fi

cmake -S . -B "$build" -G Ninja "${flags[@]}"
cmake --build "$build" -j "$(nproc)"
ctest --test-dir "$build" --output-on-failure -j "$(nproc)" --timeout 300
