#!/usr/bin/env bash
# Performance figures, each beside its floor in the same run, into build-perf/bench-results.txt:
#   - round trips, throughput and control-loop periods (bench/round_trip_bench);
#   - the speed loop's period and CPU use idle, holding and contended (bench/speed_loop_bench);
#   - cost of one dispatch per request type (bench/dispatch_bench, Google Benchmark);
#   - the hardware build on the simulated board beside korvane_sim: the emulated exchange's
#     cost, both loops' periods and a health update's round trip (bench/board_bench);
#   - CPU use and resident memory of the whole simulated daemon, idle and holding wheel speeds,
#     isolated with its own loopback and /tmp (needs root or unprivileged user namespaces), and
#     the CPU of korvane_sim and of korvane_server on korvane_board beside a bare sleep loop's
#     and a loop's that makes the speed loop's bus transactions, at the debug and info log
#     levels (log-cpu-ratio.sh);
#   - requests a second reached on one local connection at 20,000 asked, the daemon beside a
#     bare echo server (bench/socket_rate_bench);
#   - a log line's cost into journald as a stream and through sd_journal_send (journal-cost.sh).
# Run: scripts/bench.sh       (docs/PERFORMANCE.md records one run and how to read it)
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir=${KORVANE_PERF_BUILD_DIR:-build-perf}
window=${KORVANE_BENCH_WINDOW:-10}
cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
jobs=${KORVANE_BUILD_JOBS:-6}
cmake --build "$build_dir" -j"$jobs" --target korvane_sim korvane_server round_trip_bench dispatch_bench \
  speed_loop_bench sleep_loop_bench bus_loop_bench bus_loop_bench_spidev socket_rate_bench journal_bench >/dev/null
# Built where umockdev is installed (it brings korvane_board).
cmake --build "$build_dir" -j"$jobs" --target board_bench korvane_board >/dev/null 2>&1 || true
out="$build_dir/bench-results.txt"
: >"$out"

section() { echo; echo "== $*"; } 2>/dev/null

{
  echo "korvane_server performance, $(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cores, $(uname -r)"
  section "Round trips, throughput, loop periods"
  "$build_dir/bench/round_trip_bench"
  section "Speed loop (speed_loop_bench)"
  "$build_dir/bench/speed_loop_bench" || echo "(speed_loop_bench failed)"
  section "One dispatch per request type"
  "$build_dir/bench/dispatch_bench" --benchmark_min_time=0.3 2>/dev/null
  section "The hardware build on the simulated board (board_bench)"
  if [ -x "$build_dir/bench/board_bench" ]; then "$build_dir/bench/board_bench"; else echo "(not built: no umockdev)"; fi
} | tee -a "$out"

# Whole process: CPU seconds over a window and resident memory, from /proc.
ticks=$(getconf CLK_TCK)
measure_process() {  # label, then the command that runs inside the namespace after the daemon
  local label=$1 client=$2
  local sim="$PWD/$build_dir/korvane_sim" bench="$PWD/$build_dir/bench/round_trip_bench"
  unshare -n -m sh -c "
    ip link set lo up && mount -t tmpfs tmpfs /tmp &&
    $sim >/dev/null 2>&1 & daemon=\$!
    sleep 2
    $client &
    client=\$!
    sleep 1
    set -- \$(cut -d' ' -f14,15 /proc/\$daemon/stat); before=\$((\$1 + \$2))
    sleep $window
    set -- \$(cut -d' ' -f14,15 /proc/\$daemon/stat); after=\$((\$1 + \$2))
    rss=\$(grep VmRSS /proc/\$daemon/status | tr -s ' ' | cut -d' ' -f2)
    hwm=\$(grep VmHWM /proc/\$daemon/status | tr -s ' ' | cut -d' ' -f2)
    threads=\$(grep Threads /proc/\$daemon/status | cut -f2)
    echo \"  $label: cpu \$(( (after - before) * 1000 / $ticks / $window )) ms/s (\$(( (after - before) * 100 / $ticks / $window ))% of one core), rss \$rss kB, peak rss \$hwm kB, threads \$threads\"
    kill \$client 2>/dev/null; kill \$daemon; wait \$daemon 2>/dev/null || true
  " || true
}
{
  section "Whole simulated daemon (korvane_sim), ${window} s windows, debug log to /dev/null"
  measure_process "idle (no client; the watchdog stopped the motors)" "sleep $((window + 5))"
  measure_process "holding ports 0 and 3 at 10 rad/s, health every 200 ms" \
    "$PWD/$build_dir/bench/round_trip_bench --hold-speeds $((window + 5))"
  section "The daemons beside a bare sleep loop and a bus loop on the same core, log to a drained pipe"
  scripts/log-cpu-ratio.sh "$PWD/$build_dir"
  section "The local socket at 20,000 requests/s asked, on one connection, beside a bare echo on the daemon's core"
  unshare -n -m sh -c "
    ip link set lo up && mount -t tmpfs tmpfs /tmp &&
    { taskset -c $(($(nproc) - 1)) $PWD/$build_dir/korvane_sim 2>&1 & echo \$! >/tmp/daemon.pid; wait; } | cat >/dev/null &
    sleep 2
    $PWD/$build_dir/bench/socket_rate_bench 20000 1 3
    echo 'the client pinned to core 0, the daemon and the echo to the last core (cross CPU):'
    { taskset -c 0 $PWD/$build_dir/bench/socket_rate_bench 20000 1 3 | tail -1; } &&
    echo 'the ceiling (100,000 asked):' && { $PWD/$build_dir/bench/socket_rate_bench 100000 1 3 | tail -1; }
    kill \$(cat /tmp/daemon.pid); wait
  " || true
  section "A log line into journald: stream (standard output) against sd_journal_send"
  scripts/journal-cost.sh "$PWD/$build_dir" || true
} | tee -a "$out"
echo
echo "bench: results in $out"
