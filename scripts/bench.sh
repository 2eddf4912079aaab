#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs the window benchmark (ui-bench) and the model's loop benchmark (worker-loop-bench) several times,
# one after the other, and prints every ratio against its goal as the minimum, median and maximum of the
# runs, side by side. Each run's own output is kept in build/bench-runs/.
#   scripts/bench.sh [--runs 3] [ui-bench options...]
# Build first (scripts/test.sh builds the benchmarks).
set -euo pipefail
cd "$(dirname "$0")/.."

runs=3
if [[ "${1:-}" == "--runs" ]]; then
    runs=$2
    shift 2
fi
out=build/bench-runs
rm -rf "$out"
mkdir -p "$out"

for ((i = 1; i <= runs; ++i)); do
    echo "run $i of $runs: ui-bench" >&2
    build/bin/ui-bench "$@" >"$out/ui-$i.txt" 2>"$out/ui-$i.err"
    echo "run $i of $runs: worker-loop-bench" >&2
    build/bin/worker-loop-bench >"$out/loop-$i.txt" 2>"$out/loop-$i.err"
done

python3 - "$out" "$runs" <<'EOF'
import re, statistics, sys

out, runs = sys.argv[1], int(sys.argv[2])
# (label, file prefix, pattern giving one number, goal)
number = r"(-?[0-9.]+)"
figures = [
    ("CPU per task, app / bare window", "ui", r"^  CPU per task .* " + number + r"   ratio", "<= 0.6"),
    ("voluntary switches per task, ratio", "ui", r"^  voluntary switches per task .* " + number + r"   ratio", "<= 1.2"),
    ("peak RSS, ratio", "ui", r"^  peak RSS while running .* " + number + r"   ratio", "<= 1.1"),
    ("exec to first frame (medians), ratio", "ui", r"^  exec to first frame, median .* " + number + r"   ratio", "<= 1.1"),
    ("64 MiB of output: app peak RSS, MiB", "ui", r"^  with \d+ MiB of output: peak RSS\s+" + number, "<= 38"),
    ("64 MiB of output: app worst answer, ms", "ui", r"^  with \d+ MiB of output: worst answer\s+" + number, "<= 2"),
    ("loop: own CPU per task, model / bare", "loop", r"^own CPU per task .* ratio " + number, "<= 2"),
    ("loop: wall per task, model / bare", "loop", r"^wall per task .* ratio " + number, "<= 1.25"),
    ("loop: longest main-thread step, ms", "loop", r"^longest main-thread step\s+" + number, "< 1"),
]

def values(prefix, pattern):
    found = []
    for i in range(1, runs + 1):
        with open(f"{out}/{prefix}-{i}.txt") as f:
            match = re.search(pattern, f.read(), re.M)
        if match:
            found.append(float(match.group(1)))
    return found

print(f"{runs} runs each, one after the other (min / median / max)")
print(f"  {'':40} {'min':>8} {'median':>8} {'max':>8}   goal")
for label, prefix, pattern, goal in figures:
    found = values(prefix, pattern)
    if not found:
        print(f"  {label:40} {'(not found)':>26}   {goal}")
        continue
    print(f"  {label:40} {min(found):8.3f} {statistics.median(found):8.3f} {max(found):8.3f}   {goal}")
EOF
