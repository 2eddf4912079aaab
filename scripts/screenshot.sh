#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Remakes docs/window.png: the window as it first appears with no saved progress, on a virtual display.
#   scripts/screenshot.sh            builds the application into build/ first
#   OSKEL_BUILD_DIR=dir scripts/...  uses an application already built in dir
# Options, to see the window as other people do:
#   --output FILE        the picture to write, instead of docs/window.png
#   --screen WxH         the virtual screen's size in pixels (1024x900)
#   --scale FACTOR       the desktop's scale factor, as QT_SCALE_FACTOR gives it (1)
#   --font-size POINTS   the desktop's font size, set as a desktop's settings set it (the toolkit's default)
#   --window-manager     frame the window with openbox, as a desktop does, and take the whole screen
set -euo pipefail
cd "$(dirname "$0")/.."

output=docs/window.png
screen=1024x900
scale=
fontSize=
windowManager=
inside=
while [[ $# -gt 0 ]]; do
    case "$1" in
        --output) output=$2; shift 2 ;;
        --screen) screen=$2; shift 2 ;;
        --scale) scale=$2; shift 2 ;;
        --font-size) fontSize=$2; shift 2 ;;
        --window-manager) windowManager=1; shift ;;
        --inside-display) inside=1; shift ;;
        *) echo "Unknown option: $1" >&2; exit 2 ;;
    esac
done
[[ "$screen" =~ ^[0-9]+x[0-9]+$ ]] || { echo "--screen takes WIDTHxHEIGHT, such as 1280x1024." >&2; exit 2; }

if [[ -z "$inside" ]]; then
    scripts/deps.sh
    if [[ -z "${OSKEL_BUILD_DIR:-}" ]]; then
        cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
        cmake --build build --target OskelWorker
    fi
    # -noreset: the server would otherwise reset whenever its last client leaves, such as xwininfo below,
    # and refuse the application connecting meanwhile.
    exec xvfb-run -a -s "-screen 0 ${screen}x24 -nolisten tcp -noreset" "$0" --inside-display --output "$output" \
        --screen "$screen" ${scale:+--scale "$scale"} ${fontSize:+--font-size "$fontSize"} ${windowManager:+--window-manager}
fi

app="${OSKEL_BUILD_DIR:-build}/bin/OskelWorker"
scratch=$(mktemp -d)
trap 'kill "$pid" ${manager:+"$manager"} 2>/dev/null; wait "$pid" 2>/dev/null; rm -rf "$scratch"' EXIT
manager=
if [[ -n "$windowManager" ]]; then
    HOME="$scratch" openbox --sm-disable >/dev/null 2>&1 &
    manager=$!
    for _ in $(seq 100); do
        xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && break
        sleep 0.1
    done
fi

# An empty data home, so the picture shows a first launch and never this machine's counters.
environment=(XDG_DATA_HOME="$scratch/data" XDG_CONFIG_HOME="$scratch/config" HOME="$scratch")
[[ -n "$scale" ]] && environment+=(QT_SCALE_FACTOR="$scale")
if [[ -n "$fontSize" ]]; then
    # Qt's own desktop theme reads the font from this file, as that desktop's settings write it.
    mkdir -p "$scratch/config"
    printf '[General]\nfont=DejaVu Sans,%s,-1,5,50,0,0,0,0,0\n' "$fontSize" >"$scratch/config/kdeglobals"
    environment+=(QT_QPA_PLATFORMTHEME=kde KDE_SESSION_VERSION=5)
fi
env "${environment[@]}" "$app" &
pid=$!

# xwininfo answers at once whether the window exists; import would wait for a click instead.
window=
for _ in $(seq 100); do
    window=$(xwininfo -name "Oskel Worker" 2>/dev/null | awk '/Window id:/ {print $4}') && [[ -n "$window" ]] && break
    kill -0 "$pid" 2>/dev/null || { wait "$pid" && status=0 || status=$?; echo "The application ended with status $status." >&2; exit 1; }
    sleep 0.1
done
[[ -n "$window" ]] || { echo "The window did not appear." >&2; exit 1; }
# Taken once the first frames have settled.
sleep 1
if [[ -n "$windowManager" ]]; then
    import -window root "$output"
else
    import -window "$window" "$output"
fi
echo "Saved $output"
