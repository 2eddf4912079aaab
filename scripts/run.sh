#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs what is missing, builds the application with its bundled worker and starts it against the
# local test coordinator on 127.0.0.1. The coordinator keeps its data and its port in its state folder,
# so every run of the same user meets the same address, and so the same data folder and counters.
# The build's output goes to a log; the terminal shows one line per stage.
#   OSKEL_BUILD_DIR   the build folder to use (build/ by default)
set -euo pipefail
cd "$(dirname "$0")/.."

build=${OSKEL_BUILD_DIR:-build}
mkdir -p "$build"
log=$build/run.log
: >"$log"

# Shows the end of the log of a failed stage, and where the whole of it is.
failed() {
    echo "$1 failed. The end of its log:" >&2
    tail -n 25 "$log" >&2
    echo "The whole log: $log" >&2
    exit 1
}

cleanups=()
trap 'for c in "${cleanups[@]}"; do eval "$c"; done' EXIT

echo "Checking the packages the build needs…"
scripts/deps.sh --runtime-only >>"$log" 2>&1 || failed "Installing the packages"
if [[ ! -f "$build/CMakeCache.txt" ]]; then
    echo "Configuring the build in $build/…"
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >>"$log" 2>&1 || failed "Configuring"
fi
echo "Building the application, its worker and the local test coordinator…"
cmake --build "$build" -j "$(nproc)" --target OskelWorker oskel-worker oskel-coordinator >>"$log" 2>&1 ||
    failed "The build"

# The build tree mirrors the install layout, which CMake wrote down for the scripts and the tests.
layoutPath() { sed -n "s/^ *\"$1\": \"\(.*\)\",\{0,1\}\$/\1/p" "$build/install-layout.json"; }
app=$build/$(layoutPath application)
coordinator=$build/$(layoutPath coordinator)

# Qt warns when it has no runtime folder; a private one for this run serves instead.
if [[ -z "${XDG_RUNTIME_DIR:-}" ]]; then
    XDG_RUNTIME_DIR=$(mktemp -d "${TMPDIR:-/tmp}/oskel-runtime-XXXXXX") # mode 0700
    export XDG_RUNTIME_DIR
    cleanups+=('rm -rf "$XDG_RUNTIME_DIR"')
fi

# Stops, in one line, at a state folder, or a file in it, that is not the user's alone: the coordinator
# would refuse it too, and nothing in it may be trusted or read before (a FIFO would hold the read).
check_state() {
    local path owner mode links kind want
    for path in "$state" "$port_file" "$state/signing-key.pem"; do
        [[ -e "$path" || -L "$path" ]] || continue
        if [[ "$path" == "$state" ]]; then
            want="a folder"
            read -r owner mode links kind < <(stat -L -c '%u %a %h %F' -- "$path")
            [[ "$kind" == directory ]] || kind=other
        else
            want="a regular file with one name"
            read -r owner mode links kind < <(stat -c '%u %a %h %F' -- "$path")
            [[ "$kind" == "regular file" || "$kind" == "regular empty file" ]] && ((links == 1)) || kind=other
        fi
        if [[ "$kind" == other ]]; then
            echo "The local test coordinator's $path is not $want; the coordinator keeps its private key" \
                "in that folder, so nothing in it is used. Remove it." >&2
            exit 1
        fi
        if [[ "$owner" != "$(id -u)" ]] || ((8#$mode & 8#022)); then
            echo "The local test coordinator's $path is not yours alone (owner $owner, mode $mode); the" \
                "coordinator keeps its private key there, so nothing in it is used. Make it yours alone" \
                "(mode 0700 for the folder), or remove it." >&2
            exit 1
        fi
    done
}

# What answers on 127.0.0.1:$1: "none"; "ours", a server that signs a fresh challenge with the private key
# of the state folder, so the coordinator serving this folder; "impostor", one that shows that key's public
# half but cannot prove that it holds the key; or "other".
answerer() {
    local challenge reply status=0 served ours work verdict=impostor
    challenge=$(openssl rand -base64 32)
    reply=$(curl --silent --max-time 2 --data "{\"challenge\":\"$challenge\"}" \
        "http://127.0.0.1:$1/v1/key-proof") || status=$?
    if [[ $status -eq 7 ]]; then
        echo none
        return
    fi
    # Only base64 and an address are read, so a field holding anything else reads as empty.
    field() { sed -n "s|.*\"$1\" *: *\"\([A-Za-z0-9+/=.:]*\)\".*|\1|p" <<<"$reply"; }
    served=$(field publicKey)
    ours=$(openssl pkey -in "$state/signing-key.pem" -pubout -outform DER 2>/dev/null | tail -c 32 | base64)
    if [[ $status -ne 0 || -z "$served" || "$served" != "$ours" ]]; then
        echo other
        return
    fi
    # The proof must name the port asked, so one relayed from a coordinator elsewhere does not pass.
    work=$(mktemp -d "$XDG_RUNTIME_DIR/oskel-key-proof-XXXXXX")
    printf 'oskel-coordinator-key-proof-v1\nchallenge=%s\nnonce=%s\nlistening=127.0.0.1:%s\n' \
        "$challenge" "$(field nonce)" "$1" >"$work/text"
    if base64 -d <<<"$(field signature)" >"$work/signature" 2>/dev/null &&
        openssl pkey -in "$state/signing-key.pem" -pubout -out "$work/public.pem" 2>/dev/null &&
        openssl pkeyutl -verify -pubin -inkey "$work/public.pem" -rawin -in "$work/text" \
            -sigfile "$work/signature" >/dev/null 2>&1; then
        verdict=ours
    fi
    rm -rf "$work"
    echo "$verdict"
}

taken() {
    echo "Port $1 on 127.0.0.1, which the local test coordinator keeps in $port_file, is taken by another" \
        "program; stop that program, or remove the file to give the coordinator a new port." >&2
    exit 1
}

impostor() {
    echo "Port $1 on 127.0.0.1, which the local test coordinator keeps in $port_file, is taken by a program" \
        "that shows the coordinator's key but cannot prove that it holds it, so nothing is sent to it; stop" \
        "that program, or remove the file to give the coordinator a new port." >&2
    exit 1
}

# Starts the coordinator on port $1 (0 picks a free one) and waits until it listens.
start_coordinator() {
    local ready
    ready=$(mktemp "$XDG_RUNTIME_DIR/oskel-coordinator-port-XXXXXX")
    rm -f "$ready"
    "$coordinator" --port "$1" --port-file "$ready" --data "$state" >>"$log" 2>&1 &
    coordinator_pid=$!
    cleanups+=('kill "$coordinator_pid" 2>/dev/null; wait "$coordinator_pid" 2>/dev/null || true')
    for _ in $(seq 200); do
        [[ -s "$ready" ]] && break
        kill -0 "$coordinator_pid" 2>/dev/null || break
        sleep 0.05
    done
    if [[ ! -s "$ready" ]]; then
        # Something may have taken the port between the look and the start.
        if [[ "$1" != 0 ]]; then
            case $(answerer "$1") in
            other) taken "$1" ;;
            impostor) impostor "$1" ;;
            esac
        fi
        failed "Starting the local test coordinator"
    fi
    port=$(cat "$ready")
    rm -f "$ready"
    # A new file of its own, then renamed: nothing planted under a fixed name is written through.
    local written
    written=$(mktemp "$state/.port.XXXXXX")
    echo "$port" >"$written"
    mv -f "$written" "$port_file"
}

if [[ -x "$coordinator" && -z "${OSKEL_TEST_COORDINATOR+set}" ]]; then
    # A relative XDG_STATE_HOME is ignored, as the XDG rule has it: it would move with the working folder.
    state_home=${XDG_STATE_HOME:-}
    [[ "$state_home" == /* ]] || state_home=$HOME/.local/state
    state="$state_home/oskel-coordinator"
    mkdir -p -m 0700 "$state"
    port_file=$state/port
    check_state
    port=$(cat "$port_file" 2>/dev/null || true)
    if [[ ! "$port" =~ ^[1-9][0-9]{0,4}$ ]] || ((port > 65535)); then
        echo "Starting the local test coordinator…"
        start_coordinator 0
    else
        case $(answerer "$port") in
        ours) echo "Using the local test coordinator already running at http://127.0.0.1:$port" ;;
        other) taken "$port" ;;
        impostor) impostor "$port" ;;
        none)
            echo "Starting the local test coordinator…"
            start_coordinator "$port"
            ;;
        esac
    fi
    export OSKEL_TEST_COORDINATOR="http://127.0.0.1:$port"
    echo "Starting Oskel Worker against $OSKEL_TEST_COORDINATOR"
else
    echo "Starting Oskel Worker"
fi

"$app"
