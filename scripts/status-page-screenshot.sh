#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Remakes docs/status-page.png: the coordinator's public page, in headless Chromium, after a few workers
# have worked against a fresh local test coordinator for a while.
#   scripts/status-page-screenshot.sh            builds the coordinator and the worker into build/ first
#   OSKEL_BUILD_DIR=dir scripts/...              uses programs already built in dir
# Options:
#   --output FILE     the picture to write, instead of docs/status-page.png
#   --workers N       workers looping side by side (3)
#   --seconds S       how long they work (60)
#   --size WxH        the browser window in pixels (1280x2700)
set -euo pipefail
cd "$(dirname "$0")/.."

output=docs/status-page.png
workers=3
seconds=60
size=1280x2700
while [[ $# -gt 0 ]]; do
    case "$1" in
        --output) output=$2; shift 2 ;;
        --workers) workers=$2; shift 2 ;;
        --seconds) seconds=$2; shift 2 ;;
        --size) size=$2; shift 2 ;;
        *) echo "Unknown option: $1" >&2; exit 2 ;;
    esac
done
[[ "$size" =~ ^[0-9]+x[0-9]+$ ]] || { echo "--size takes WIDTHxHEIGHT, such as 1280x2700." >&2; exit 2; }
[[ "$workers" =~ ^[0-9]+$ && "$seconds" =~ ^[0-9]+$ ]] || { echo "--workers and --seconds take numbers." >&2; exit 2; }

build=${OSKEL_BUILD_DIR:-build}
if [[ -z "${OSKEL_BUILD_DIR:-}" ]]; then
    scripts/deps.sh
    cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    cmake --build build --target oskel-coordinator oskel-worker
fi
coordinator=$(find "$build/libexec" -name oskel-coordinator -type f | head -n 1)
worker=$(find "$build/libexec" -name oskel-worker -type f | head -n 1)

scratch=$(mktemp -d)
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$scratch"
}
trap cleanup EXIT

"$coordinator" --port 0 --data "$scratch/coordinator" --port-file "$scratch/port" 2>/dev/null &
pids+=($!)
for _ in $(seq 100); do [[ -s "$scratch/port" ]] && break; sleep 0.1; done
url="http://127.0.0.1:$(cat "$scratch/port")"

end=$((SECONDS + seconds))
loops=()
for i in $(seq "$workers"); do
    (while ((SECONDS < end)); do "$worker" --data-dir "$scratch/worker-$i" --coordinator "$url" >/dev/null || true; done) &
    loops+=($!)
done
wait "${loops[@]}"

sandbox=()
[[ $(id -u) -eq 0 ]] && sandbox=(--no-sandbox)
chromium --headless "${sandbox[@]}" --disable-gpu --no-first-run --hide-scrollbars \
    --user-data-dir="$scratch/profile" --window-size="${size/x/,}" --screenshot="$scratch/page.png" "$url/" \
    >/dev/null 2>&1
mkdir -p "$(dirname "$output")"
mv "$scratch/page.png" "$output"
echo "Wrote $output from $url/"
