#!/usr/bin/env bash
# The cost of a log line on its way into journald, through a stream (the daemon's standard
# output under its unit) and through the native protocol (sd_journal_send), side by side in
# one run (bench/journal_bench). Needs no systemd: a journald of its own runs in a private
# mount and PID namespace, on an empty /run and a volatile journal, without a rate limit, so
# that every line of both ways is taken in.
#   scripts/journal-cost.sh [BUILD_DIR [WINDOW_S [ROUNDS]]]     (default: build-perf, built here)
set -euo pipefail
cd "$(dirname "$0")/.."
if [ $# -ge 1 ]; then
  build=$(realpath "$1")
else
  build_dir=${KORVANE_PERF_BUILD_DIR:-build-perf}
  cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$build_dir" -j"${KORVANE_BUILD_JOBS:-6}" --target journal_bench >/dev/null
  build="$PWD/$build_dir"
fi
journald=/lib/systemd/systemd-journald
[ -x "$journald" ] || { echo "(no $journald)"; exit 0; }
unshare -m -p -f --mount-proc sh -c "
  mount -t tmpfs tmpfs /run && mkdir -p /run/systemd/journal /run/systemd/journald.conf.d &&
  printf '[Journal]\nStorage=volatile\nRateLimitIntervalSec=0\nForwardToSyslog=no\nForwardToWall=no\n' \
    >/run/systemd/journald.conf.d/bench.conf &&
  $journald >/dev/null 2>&1 & journald_pid=\$!
  for i in \$(seq 50); do [ -S /run/systemd/journal/stdout ] && break; sleep 0.1; done
  $build/bench/journal_bench \$journald_pid ${2:-3} ${3:-3}
  kill \$journald_pid; wait
"
