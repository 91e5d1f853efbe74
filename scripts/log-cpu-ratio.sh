#!/usr/bin/env bash
# CPU of the daemon beside its floors, all running at the same time on the same core and
# measured over the same window, so that every ratio is taken under one load; at the debug and
# at the info log level, standard output going to a pipe drained by a reader, as journald
# drains it:
#   - holding two wheel speeds (its speed loop turns every 4 ms) against a bare loop that
#     sleeps 4 ms, and against one that sleeps 4 ms and then puts on the bus what the speed
#     loop must put there (bench/bus_loop_bench: one velocity read, duty and mode for two
#     ports), on the same board as the daemon;
#   - idle (the watchdog's 250 ms turns) against a bare loop that sleeps 250 ms.
# Two daemons, each beside its own bus floor:
#   - korvane_sim: the simulated board and its model of the robot run in the daemon's process,
#     on the thread that makes the exchange, so its CPU includes the board's work;
#   - korvane_server on korvane_board, on a core of its own: the robot's binary against the
#     emulated /dev/spidev1.2; the board runs in korvane_board's process, unpinned, and only the
#     daemon's process is counted. Each exchange there is umockdev's: the preload library in
#     the daemon's process passes the ioctl and the memory it points at to korvane_board over
#     a socket, a few round trips per exchange, where the Pi's driver takes one system call.
#   scripts/log-cpu-ratio.sh [BUILD_DIR [BASELINE_BUILD_DIR]]    (default: build-perf, built here)
# With a baseline, its two daemons run beside these too, for a before and after in one run.
# CPU time and wake-ups are the scheduler's own counts (/proc/PID/task/*/schedstat: nanoseconds
# on a CPU, times run), summed over every thread of the process.
set -euo pipefail
cd "$(dirname "$0")/.."
window=${KORVANE_BENCH_WINDOW:-10}
core=${KORVANE_BENCH_CORE:-$(($(nproc) - 1))}
board_core=${KORVANE_BENCH_BOARD_CORE:-$((core - 1))}
if [ $# -ge 1 ]; then
  build=$(realpath "$1")
else
  build_dir=${KORVANE_PERF_BUILD_DIR:-build-perf}
  cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$build_dir" -j"${KORVANE_BUILD_JOBS:-6}" --target korvane_sim korvane_server round_trip_bench \
    sleep_loop_bench bus_loop_bench bus_loop_bench_spidev >/dev/null
  cmake --build "$build_dir" -j"${KORVANE_BUILD_JOBS:-6}" --target korvane_board >/dev/null 2>&1 || true
  build="$PWD/$build_dir"
fi
baseline=${2:+$(realpath "${2:-}")}
bench="$build/bench"
board="$build/korvane_board"
have_board=false
[ -x "$board" ] && have_board=true
# Not under /tmp: every program gets an empty /tmp of its own.
dir=$(mktemp -d -p /dev/shm log-cpu-ratio.XXXXXX)
trap 'rm -rf "$dir"' EXIT

# Starts PROGRAM in a network and mount namespace of its own, with CLIENT beside it, and
# leaves the measured process's id in $dir/ID.pid: PROGRAM itself, pinned to CORE, or with
# "child" the program that PROGRAM (korvane_board) starts, which pins itself.
start() {  # id, core, environment, program, client[, child]
  local pin="taskset -c $2"
  [ -n "${6:-}" ] && pin=""
  unshare -n -m sh -c "
    ip link set lo up && mount -t tmpfs tmpfs /tmp &&
    { env $3 $pin $4 2>&1 & echo \$! >$dir/$1.started; wait; } | cat >/dev/null &
    sleep 2; program=\$(cat $dir/$1.started)
    [ -n '${6:-}' ] && program=\$(pgrep -P \$program | head -1)
    $5 & client=\$!
    echo \$program >$dir/$1.pid
    wait \$client
  " >/dev/null 2>&1 &
}

counts() {  # id: "nanoseconds runs" of the process
  cat /proc/"$(cat "$dir/$1.pid")"/task/*/schedstat | awk '{ ns += $1; runs += $3 } END { print ns, runs }'
}

# Measures every started program over the same window: $dir/ID.result gets "cpu_us_per_s wakeups_per_s".
measure_all() {  # ids...
  for id in "$@"; do
    for _ in $(seq 100); do [ -s "$dir/$id.pid" ] && break; sleep 0.1; done
  done
  sleep 1
  for id in "$@"; do counts "$id" >"$dir/$id.before"; done
  sleep "$window"
  for id in "$@"; do
    echo "$(cat "$dir/$id.before") $(counts "$id")" |
      awk -v w="$window" '{ print int(($3 - $1) / 1000 / w), int(($4 - $2) / w) }' >"$dir/$id.result"
  done
  for id in "$@"; do kill "$(cat "$dir/$id.started")" 2>/dev/null || true; done
  wait
  rm -f "$dir"/*.pid "$dir"/*.started
}

# One line: the label, the daemon's and the floor's CPU (% of one core) and wake-ups a second,
# and the ratio of the CPU.
row() {  # label, daemon id, floor id
  echo "$(cat "$dir/$2.result") $(cat "$dir/$3.result")" | awk -v l="$1" \
    '{ printf "  %-58s %8.3f%% %8.3f%% %6.2fx %8d %8d\n", l, $1 / 1e4, $3 / 1e4, $1 / $3, $2, $4 }'
}

holding="$bench/round_trip_bench --hold-speeds $((window + 5))"
idle="sleep $((window + 5))"
echo "Daemons beside their floors, at the same time: korvane_sim on core $core, korvane_server on core $board_core;"
echo "${window} s windows, log to a drained pipe, load $(cut -d' ' -f1 /proc/loadavg)"
printf '  %-58s %9s %9s %7s %8s %8s\n' "" "daemon" "floor" "ratio" "wakes/s" "floor's"
for level in debug info; do
  ids="loop_4ms loop_250ms bus_sim sim_hold sim_idle"
  start loop_4ms "$core" "" "$bench/sleep_loop_bench 4" "$idle"
  start loop_250ms "$core" "" "$bench/sleep_loop_bench 250" "$idle"
  start bus_sim "$core" "" "$bench/bus_loop_bench" "$idle"
  start sim_hold "$core" "KORVANE_LOG_LEVEL=$level" "$build/korvane_sim" "$holding"
  start sim_idle "$core" "KORVANE_LOG_LEVEL=$level" "$build/korvane_sim" "$idle"
  if [ -n "$baseline" ]; then
    ids="$ids base_sim_hold"
    start base_sim_hold "$core" "KORVANE_LOG_LEVEL=$level" "$baseline/korvane_sim" "$holding"
  fi
  if $have_board; then
    ids="$ids bus_board board_hold board_idle"
    start bus_board "$board_core" "" "$board -- taskset -c $board_core $bench/bus_loop_bench_spidev" "$idle" child
    start board_hold "$board_core" "KORVANE_LOG_LEVEL=$level" "$board -- taskset -c $board_core $build/korvane_server" \
      "$holding" child
    start board_idle "$board_core" "KORVANE_LOG_LEVEL=$level" "$board -- taskset -c $board_core $build/korvane_server" \
      "$idle" child
  fi
  # shellcheck disable=SC2086
  measure_all $ids
  row "korvane_sim holding two speeds, $level, vs a 4 ms loop" sim_hold loop_4ms
  row "korvane_sim holding two speeds, $level, vs the bus loop" sim_hold bus_sim
  [ -n "$baseline" ] && row "  the baseline's korvane_sim, vs the bus loop" base_sim_hold bus_sim
  row "korvane_sim idle, $level, vs a 250 ms loop" sim_idle loop_250ms
  if $have_board; then
    row "korvane_server on the board holding, $level, vs a 4 ms loop" board_hold loop_4ms
    row "korvane_server on the board holding, $level, vs the bus loop" board_hold bus_board
    row "korvane_server on the board idle, $level, vs a 250 ms loop" board_idle loop_250ms
  fi
done
