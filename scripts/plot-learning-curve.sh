#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Draws what the shared collection learns: its held-out accuracy per task kind against its revision,
# for one worker and for four against one local coordinator, as a PNG.
#   scripts/plot-learning-curve.sh [TASKS [PNG]]     (default: 1000 tasks, docs/learning-curve.png)
set -euo pipefail
cd "$(dirname "$0")/.."
tasks=${1:-1000}
png=${2:-docs/learning-curve.png}

if ! command -v gnuplot >/dev/null; then
    sudo=()
    [[ $(id -u) -ne 0 ]] && sudo=(sudo)
    export DEBIAN_FRONTEND=noninteractive
    "${sudo[@]}" apt-get update -qq
    "${sudo[@]}" apt-get install -y -qq --no-install-recommends gnuplot-nox
fi
if [[ ! -x build/bin/learning-curve-bench ]]; then
    scripts/deps.sh
    cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    cmake --build build --target learning-curve-bench
fi

data=$(mktemp -d)
trap 'rm -rf "$data"' EXIT
for workers in 1 4; do
    echo "learning-curve-bench: $workers worker(s), $tasks tasks"
    build/bin/learning-curve-bench --workers "$workers" --tasks "$tasks" --out "$data/$workers.dat" |
        sed -n '/worker(s),/,$p'
done

gnuplot <<GNUPLOT
set terminal pngcairo size 900,520 font "Sans,11"
set output "$png"
set title "Held-out accuracy of the shared collection, $tasks tasks"
set xlabel "revision of the collection"
set ylabel "held-out accuracy (%)"
set yrange [0:100]
set key bottom right
set grid
plot "$data/1.dat" using 1:(100*\$3) with steps lw 2 lc rgb "#1f77b4" title "contact cleanup, 1 worker", \
     "$data/4.dat" using 1:(100*\$3) with steps lw 3 dt 2 lc rgb "#7fbfff" title "contact cleanup, 4 workers", \
     "$data/1.dat" using 1:(100*\$4) with steps lw 2 lc rgb "#d62728" title "request routing, 1 worker", \
     "$data/4.dat" using 1:(100*\$4) with steps lw 3 dt 2 lc rgb "#ff9f7f" title "request routing, 4 workers"
GNUPLOT
echo "wrote $png"
