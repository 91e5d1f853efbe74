#!/usr/bin/env bash
# CPU and memory of the simulated daemon over a window, in a network and mount namespace of
# its own (loopback, empty private /tmp), so other daemons on the machine are never met:
#
#   scripts/sim-usage.sh idle SECONDS [BINARY]      no client at all: the watchdog stops the
#                                                   motors 0.5 s after start, then nothing
#   scripts/sim-usage.sh driving SECONDS [BINARY]   drives 0.5 m forward and turns 180 degrees,
#                                                   over and over, health updates every 200 ms
#
# Prints a sample a minute (and at the end): seconds, CPU seconds used, VmRSS and VmHWM in kB;
# then the share of one core over the window. The window starts 5 s after the daemon, once
# start-up is over. Needs root or unprivileged user namespaces.
set -euo pipefail
cd "$(dirname "$0")/.."

mode=${1:?usage: $0 idle|driving SECONDS [BINARY]}
seconds=${2:?usage: $0 idle|driving SECONDS [BINARY]}
binary=$(realpath "${3:-build/korvane_sim}")
korvanectl=$(realpath build/korvanectl)

if [ -z "${KORVANE_USAGE_ISOLATED:-}" ]; then
  exec unshare -n -m env KORVANE_USAGE_ISOLATED=1 "$0" "$@"
fi
ip link set lo up
mount -t tmpfs tmpfs /tmp

# Nanoseconds on a CPU, summed over the daemon's threads (none of which ever ends): finer than
# the 10 ms ticks of /proc/PID/stat, which an idle minute barely reaches.
cpu_ns() { cat /proc/"$1"/task/*/schedstat | awk '{sum += $1} END {printf "%.0f", sum}'; }
memory_kb() { awk '/^VmRSS/ {rss = $2} /^VmHWM/ {peak = $2} END {print rss, peak}' "/proc/$1/status"; }

"$binary" > /dev/null 2>&1 &
daemon=$!
trap 'kill $(jobs -p) 2>/dev/null || true' EXIT
sleep 5

if [ "$mode" = driving ]; then
  "$korvanectl" --tcp 127.0.0.1 health --every 200 > /dev/null 2>&1 &
  ( while true; do
      "$korvanectl" drive-distance 0.5 --speed 0.2 > /dev/null 2>&1 || true
      "$korvanectl" turn 180 > /dev/null 2>&1 || true
    done ) &
fi

start_ns=$(cpu_ns $daemon)
printf "%8s %10s %10s %10s\n" "t_s" "cpu_s" "rss_kB" "peak_kB"
elapsed=0
while [ "$elapsed" -lt "$seconds" ]; do
  step=$(( seconds - elapsed < 60 ? seconds - elapsed : 60 ))
  sleep "$step"
  elapsed=$(( elapsed + step ))
  used=$(( $(cpu_ns $daemon) - start_ns ))
  read -r rss peak <<< "$(memory_kb $daemon)"
  printf "%8d %10.4f %10d %10d\n" "$elapsed" "$(echo "$used / 1000000000" | bc -l)" "$rss" "$peak"
done
used=$(( $(cpu_ns $daemon) - start_ns ))
echo "$mode: $(echo "scale=4; 100 * $used / 1000000000 / $seconds" | bc -l) % of one core over ${seconds} s," \
     "$(memory_kb $daemon| awk '{print $1}') kB resident"
