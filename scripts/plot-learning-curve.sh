#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Draws what the shared collection learns: its mean sealed-test accuracy over the kinds, and that of
# request routing, against wall time, for 1, 4 and 12 workers against one local coordinator, as a PNG.
#   scripts/plot-learning-curve.sh [SECONDS [PNG [PREFIX]]]
# (default: at most 300 s a run, docs/learning-curve.png). With PREFIX, the curves of an earlier
# `learning-curve-bench --out PREFIX` are drawn instead of running it again.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-300}
png=${2:-docs/learning-curve.png}
from=${3:-}

if ! command -v gnuplot >/dev/null; then
    sudo=()
    [[ $(id -u) -ne 0 ]] && sudo=(sudo)
    export DEBIAN_FRONTEND=noninteractive
    "${sudo[@]}" apt-get update -qq
    "${sudo[@]}" apt-get install -y -qq --no-install-recommends gnuplot-nox
fi
if [[ -z $from && ! -x build/bin/learning-curve-bench ]]; then
    scripts/deps.sh
    cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    cmake --build build --target learning-curve-bench
fi

data=$(mktemp -d)
trap 'rm -rf "$data"' EXIT
if [[ -n $from ]]; then
    for workers in 1 4 12; do cp "$from.$workers.dat" "$data/curve.$workers.dat"; done
else
    build/bin/learning-curve-bench --workers 1,4,12 --seconds "$seconds" --out "$data/curve"
fi
# The column of request routing, after the seconds and the mean (the header starts with "#").
routing=$(head -1 "$data/curve.1.dat" | tr ' ' '\n' | grep -nx 'request-routing' | cut -d: -f1)
routing=$((routing - 1))

gnuplot <<GNUPLOT
set terminal pngcairo size 900,520 font "Sans,11"
set output "$png"
set title "Sealed-test accuracy of the shared collection: mean over its kinds, and request routing"
routing = $routing
set xlabel "wall time (s, logarithmic)"
set logscale x
set xrange [0.1:*]
set ylabel "sealed-test accuracy (%)"
set key bottom right
set grid
plot "$data/curve.1.dat" using 1:(100*\$2) with steps lw 2 lc rgb "#1f77b4" title "1 worker", \
     "$data/curve.4.dat" using 1:(100*\$2) with steps lw 2 lc rgb "#2ca02c" title "4 workers", \
     "$data/curve.12.dat" using 1:(100*\$2) with steps lw 2 lc rgb "#d62728" title "12 workers", \
     "$data/curve.1.dat" using 1:(100*column(routing)) with steps lw 2 dt 2 lc rgb "#1f77b4" title "1 worker, routing", \
     "$data/curve.4.dat" using 1:(100*column(routing)) with steps lw 2 dt 2 lc rgb "#2ca02c" title "4 workers, routing", \
     "$data/curve.12.dat" using 1:(100*column(routing)) with steps lw 2 dt 2 lc rgb "#d62728" title "12 workers, routing"
GNUPLOT
echo "wrote $png"
