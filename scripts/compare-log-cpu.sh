#!/usr/bin/env bash
# CPU of the whole simulated daemon while it holds two wheel speeds, for this tree's
# korvane_sim and for the one of an earlier revision, measured alternately in the same run:
#   scripts/compare-log-cpu.sh REV [rounds]
# Standard output goes to a pipe drained by a reader, as journald drains it.
set -euo pipefail
cd "$(dirname "$0")/.."
rev=${1:?usage: $0 REV [rounds]}
rounds=${2:-3}
window=${KORVANE_BENCH_WINDOW:-10}
build_dir=${KORVANE_PERF_BUILD_DIR:-build-perf}
# Not under /tmp: the measurement gives the daemon an empty /tmp of its own.
baseline_tree="$PWD/$build_dir/baseline-$rev"
mkdir -p "$build_dir"
git worktree remove --force "$baseline_tree" >/dev/null 2>&1 || true
trap 'git worktree remove --force "$baseline_tree" >/dev/null 2>&1 || true' EXIT
git worktree add -q --detach "$baseline_tree" "$rev"
cmake -S "$baseline_tree" -B "$baseline_tree/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$baseline_tree/build" -j"$(nproc)" --target korvane_sim >/dev/null
cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build_dir" -j"$(nproc)" --target korvane_sim round_trip_bench >/dev/null

ticks=$(getconf CLK_TCK)
hold="$PWD/$build_dir/bench/round_trip_bench --hold-speeds $((window + 5))"
measure() {  # label, daemon program
  unshare -n -m sh -c "
    ip link set lo up && mount -t tmpfs tmpfs /tmp &&
    { $2 2>&1 & echo \$! >/tmp/daemon.pid; wait; } | cat >/dev/null &
    sleep 2; daemon=\$(cat /tmp/daemon.pid)
    $hold & client=\$!
    sleep 1
    set -- \$(cut -d' ' -f14,15 /proc/\$daemon/stat); before=\$((\$1 + \$2))
    sleep $window
    set -- \$(cut -d' ' -f14,15 /proc/\$daemon/stat); after=\$((\$1 + \$2))
    echo \"  $1: \$(( (after - before) * 1000 / $ticks / $window )) ms of CPU per second\"
    kill \$client 2>/dev/null; kill \$daemon; wait
  " || true
}
echo "korvane_sim holding ports 0 and 3 at 10 rad/s, health every 200 ms, ${window} s windows, $(nproc) cores"
for round in $(seq "$rounds"); do
  measure "round $round, $rev" "$baseline_tree/build/korvane_sim"
  measure "round $round, this tree" "$PWD/$build_dir/korvane_sim"
done
