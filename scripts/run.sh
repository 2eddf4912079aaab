#!/usr/bin/env bash
# Installs what is missing, builds the application with its bundled worker and starts it against a
# local test coordinator on 127.0.0.1, which stops when the application quits.
set -euo pipefail
cd "$(dirname "$0")/.."

"scripts/deps.sh" --runtime-only
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target OskelWorker oskel-worker $(
    [[ -d coordinator ]] && echo oskel-coordinator)

app=build/bin/OskelWorker
if [[ ! -x "$app" ]]; then
    echo "The application did not build: $app is missing." >&2
    exit 1
fi
if [[ -z "${DISPLAY:-}" && -z "${WAYLAND_DISPLAY:-}" ]]; then
    echo "No display is available (neither DISPLAY nor WAYLAND_DISPLAY is set), so the window cannot open." >&2
    echo "Run this from a desktop session, or under a virtual display: xvfb-run -a scripts/run.sh" >&2
    exit 1
fi

coordinator=build/libexec/OskelWorker/oskel-coordinator
if [[ -x "$coordinator" && -z "${OSKEL_TEST_COORDINATOR+set}" ]]; then
    state="${XDG_STATE_HOME:-$HOME/.local/state}/oskel-coordinator"
    mkdir -p -m 0700 "$state"
    port_file=$(mktemp)
    "$coordinator" --port 0 --port-file "$port_file" --data "$state" &
    coordinator_pid=$!
    trap 'kill "$coordinator_pid" 2>/dev/null; wait "$coordinator_pid" 2>/dev/null; rm -f "$port_file"' EXIT
    for _ in $(seq 100); do [[ -s "$port_file" ]] && break; sleep 0.05; done
    if [[ ! -s "$port_file" ]]; then
        echo "The local test coordinator did not start." >&2
        exit 1
    fi
    export OSKEL_TEST_COORDINATOR="http://127.0.0.1:$(cat "$port_file")"
    echo "Local test coordinator: $OSKEL_TEST_COORDINATOR"
fi

"$app"
