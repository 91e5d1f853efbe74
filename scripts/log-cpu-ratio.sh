#!/usr/bin/env bash
# CPU of the whole simulated daemon beside a bare sleep loop on the same core, in one run:
# holding two wheel speeds (its speed loop turns every 4 ms) against a loop that sleeps 4 ms,
# and idle (the watchdog's 250 ms turns) against one that sleeps 250 ms, at the debug and the
# info log level. Standard output goes to a pipe drained by a reader, as journald drains it.
# While it holds speeds the daemon has two 4 ms loops (speed and odometry), so a second
# floor of two such loops in one process is given too.
#   scripts/log-cpu-ratio.sh [KORVANE_SIM]      (default: build-perf's, built here)
# CPU time and wake-ups are the scheduler's own counts (/proc/PID/task/*/schedstat: nanoseconds
# on a CPU, times run), summed over every thread of the process.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${KORVANE_PERF_BUILD_DIR:-build-perf}
window=${KORVANE_BENCH_WINDOW:-10}
core=${KORVANE_BENCH_CORE:-$(($(nproc) - 1))}
if [ $# -ge 1 ]; then
  sim=$(realpath "$1")
else
  cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$build_dir" -j"$(nproc)" --target korvane_sim >/dev/null
  sim="$PWD/$build_dir/korvane_sim"
fi
cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build_dir" -j"$(nproc)" --target round_trip_bench sleep_loop_bench >/dev/null
bench="$PWD/$build_dir/bench"

# Prints the CPU, in microseconds per second, and the wake-ups per second of the process that
# PROGRAM (pinned to the core) starts, over the window; CLIENT runs beside it, on any core.
cpu_and_wakeups() {  # environment, program, client
  unshare -n -m sh -c "
    ip link set lo up && mount -t tmpfs tmpfs /tmp &&
    { env $1 taskset -c $core $2 2>&1 & echo \$! >/tmp/program.pid; wait; } | cat >/dev/null &
    sleep 2; program=\$(cat /tmp/program.pid)
    $3 & client=\$!
    sleep 1
    counts() { cat /proc/\$program/task/*/schedstat | awk '{ ns += \$1; runs += \$3 } END { print ns, runs }'; }
    before=\$(counts)
    sleep $window
    after=\$(counts)
    echo \$before \$after | awk '{ print int((\$3 - \$1) / 1000 / $window), int((\$4 - \$2) / $window) }'
    kill \$client 2>/dev/null; kill \$program; wait
  " 2>/dev/null | tail -1
}

# One line: the label, the daemon's and the floor's CPU (% of one core) and wake-ups a second,
# and the ratio of the CPU.
row() {  # label, daemon "cpu wakeups", floor "cpu wakeups"
  echo "$2 $3" | awk -v l="$1" \
    '{ printf "  %-48s %8.3f%% %8.3f%% %6.2fx %8d %8d\n", l, $1 / 1e4, $3 / 1e4, $1 / $3, $2, $4 }'
}

holding="$bench/round_trip_bench --hold-speeds $((window + 5))"
idle="sleep $((window + 5))"
loop_4ms=$(cpu_and_wakeups "" "$bench/sleep_loop_bench 4" "$idle")
# The daemon holding speeds has two loops of 4 ms, the speed and the odometry loop.
two_loops_4ms=$(cpu_and_wakeups "" "$bench/sleep_loop_bench 4 2" "$idle")
loop_250ms=$(cpu_and_wakeups "" "$bench/sleep_loop_bench 250" "$idle")
echo "korvane_sim ($sim) on core $core, ${window} s windows, log to a drained pipe, load $(cut -d' ' -f1 /proc/loadavg)"
printf '  %-48s %9s %9s %7s %8s %8s\n' "" "daemon" "floor" "ratio" "wakes/s" "floor's"
for level in debug info; do
  hold=$(cpu_and_wakeups "KORVANE_LOG_LEVEL=$level" "$sim" "$holding")
  rest=$(cpu_and_wakeups "KORVANE_LOG_LEVEL=$level" "$sim" "$idle")
  row "holding two speeds, $level log, vs a 4 ms loop" "$hold" "$loop_4ms"
  row "holding two speeds, $level log, vs two 4 ms loops" "$hold" "$two_loops_4ms"
  row "idle, $level log, vs a 250 ms loop" "$rest" "$loop_250ms"
done
