#!/usr/bin/env bash
# Remakes docs/window.png: the window as it first appears with no saved progress, on a virtual display.
#   scripts/screenshot.sh            builds the application into build/ first
#   OSKEL_BUILD_DIR=dir scripts/...  uses an application already built in dir
set -euo pipefail
cd "$(dirname "$0")/.."

if [[ "${1:-}" != "--inside-display" ]]; then
    scripts/deps.sh
    if [[ -z "${OSKEL_BUILD_DIR:-}" ]]; then
        cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
        cmake --build build --target OskelWorker
    fi
    exec xvfb-run -a -s "-screen 0 1024x900x24 -nolisten tcp" "$0" --inside-display
fi

app="${OSKEL_BUILD_DIR:-build}/bin/OskelWorker"
output=docs/window.png
scratch=$(mktemp -d)
trap 'kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; rm -rf "$scratch"' EXIT

# An empty data home, so the picture shows a first launch and never this machine's counters.
XDG_DATA_HOME="$scratch/data" HOME="$scratch" "$app" &
pid=$!

# xwininfo answers at once whether the window exists; import would wait for a click instead.
window=
for _ in $(seq 100); do
    window=$(xwininfo -name "Oskel Worker" 2>/dev/null | awk '/Window id:/ {print $4}') && [[ -n "$window" ]] && break
    sleep 0.1
done
[[ -n "$window" ]] || { echo "The window did not appear." >&2; exit 1; }
# Taken once the first frames have settled.
sleep 1
import -window "$window" "$output"
echo "Saved $output"
