#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the libFuzzer targets with clang, ASan and UBSan, and fuzzes each for a bounded time.
#   scripts/fuzz.sh [seconds per target, default 60]
# A finding fails the run; its input lands in build-fuzz/findings/ and belongs in tests/fuzz/corpus/.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}

scripts/deps.sh
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DOSKEL_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-fuzz -j "$(nproc)"

mkdir -p build-fuzz/findings
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
for corpus in result saved-progress coordinator; do
    work="build-fuzz/corpus-$corpus"
    mkdir -p "$work"
    echo "== fuzz-$corpus for ${seconds}s"
    log="build-fuzz/fuzz-$corpus.log"
    status=0
    build-fuzz/bin/fuzz-$corpus -max_total_time="$seconds" -max_len=65536 -timeout=10 -rss_limit_mb=2048 \
        -print_final_stats=1 -artifact_prefix="build-fuzz/findings/$corpus-" \
        "$work" "tests/fuzz/corpus/$corpus" >"$log" 2>&1 || status=$?
    grep -E '^stat::(number_of_executed_units|peak_rss_mb)' "$log" || true
    if [[ $status -ne 0 ]] || compgen -G "build-fuzz/findings/$corpus-*" >/dev/null; then
        tail -n 40 "$log" >&2
        echo "fuzz-$corpus failed (status $status); see $log and build-fuzz/findings/" >&2
        exit 1
    fi
done
