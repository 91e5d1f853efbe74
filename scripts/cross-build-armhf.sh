#!/usr/bin/env bash
# Cross-builds for the robot's Raspberry Pi (32-bit ARM, hard-float) with Debian's cross
# toolchain, then drives the ARM korvane_sim under qemu-arm with the host's korvanectl.
#
#   scripts/cross-build-armhf.sh [--ci|--smoke] [CMAKE_ARGS...]
#
# By default everything is built, the ARM test programs run under qemu-arm, and
# `cpack --config build-armhf/CPackConfig.cmake` can build the armhf package afterwards.
# --ci (CI's stage, scripts/ci.d/40-armhf.sh) leaves the benchmarks out and runs only the
# tests labelled unit; --smoke builds only korvane_server and korvane_sim and runs the smoke
# alone. Further arguments go to cmake's configure step (a local
# -DCMAKE_CXX_COMPILER_LAUNCHER=ccache, for example).
# Build directory: build-armhf (or $KORVANE_ARMHF_BUILD_DIR).
#
# Installing the :armhf libraries upgrades some host packages (libc6 among them) to the same
# versions; the host build keeps working afterwards.
set -euo pipefail
cd "$(dirname "$0")/.."
mode=full
case "${1:-}" in
  --ci) mode=ci; shift ;;
  --smoke) mode=smoke; shift ;;
esac
build_dir=${KORVANE_ARMHF_BUILD_DIR:-build-armhf}
host_build_dir=${KORVANE_BUILD_DIR:-build}

# Every library that CMake finds needs its :armhf package: Protobuf, spdlog with fmt,
# libsystemd, libgpiod and yaml-cpp for the programs, GTest/GMock and benchmark for the tests.
# CLI11 is headers only (Architecture: all), the host's copy serves both; umockdev is optional
# and korvane_board is not built for ARM. Each -dev package installed here is Multi-Arch: same,
# so it sits beside the host's; libyaml-cpp-dev is not (its :armhf would remove the host's, and
# the host build with it), so only its runtime is installed, and the -dev package is unpacked
# into the build directory below.
packages=(
  crossbuild-essential-armhf qemu-user file cmake pkg-config protobuf-compiler libcli11-dev
  libprotobuf-dev:armhf libspdlog-dev:armhf libfmt-dev:armhf libsystemd-dev:armhf
  libgpiod-dev:armhf libyaml-cpp0.7:armhf
)
if [ "$mode" != smoke ]; then
  # help2man writes the man pages, running the ARM programs under qemu-arm.
  packages+=(libgtest-dev:armhf libgmock-dev:armhf help2man)
fi
if [ "$mode" = full ]; then
  packages+=(libbenchmark-dev:armhf dpkg-dev)
fi
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
if ! dpkg --print-foreign-architectures | grep -qx armhf; then
  $SUDO dpkg --add-architecture armhf
  $SUDO apt-get update -qq
fi
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "cross-build-armhf: installing ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# yaml-cpp's headers, CMake package and link library for ARM, from Debian's libyaml-cpp-dev:armhf
# unpacked (with the runtime it links to) under the build directory.
yaml_root="$PWD/$build_dir/armhf-libyaml-cpp-dev"
yaml_dir="$yaml_root/usr/lib/arm-linux-gnueabihf/cmake/yaml-cpp"
if [ ! -f "$yaml_dir/yaml-cpp-config.cmake" ]; then
  mkdir -p "$yaml_root/debs"
  (cd "$yaml_root/debs" && apt-get download libyaml-cpp-dev:armhf libyaml-cpp0.7:armhf)
  for deb in "$yaml_root"/debs/*.deb; do dpkg-deb -x "$deb" "$yaml_root"; done
fi

configure=(-DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/toolchain-armhf.cmake" -Dyaml-cpp_DIR="$yaml_dir"
           -DCMAKE_BUILD_TYPE="${CMAKE_BUILD_TYPE:-RelWithDebInfo}" -DKORVANE_WERROR=ON)
targets=()
if [ "$mode" = smoke ]; then
  configure+=(-DKORVANE_BUILD_TESTS=OFF -DKORVANE_BUILD_BENCH=OFF)
  targets=(--target korvane_server korvane_sim)
elif [ "$mode" = ci ]; then
  configure+=(-DKORVANE_BUILD_BENCH=OFF)
fi
cmake -S . -B "$build_dir" "${configure[@]}" "$@"
cmake --build "$build_dir" -j"$(nproc)" "${targets[@]}"
programs=(korvane_server korvane_sim)
if [ "$mode" != smoke ]; then
  # The robot's own tuning program, which the armhf package ships.
  programs+=(korvane_tune)
fi
for program in "${programs[@]}"; do
  file -L "$build_dir/$program" | grep -q "ARM, EABI5" || { echo "cross-build-armhf: $program is not an ARM binary"; exit 1; }
done

# ctest runs each ARM test program through qemu-arm (the toolchain's emulator). Tests that
# exec a daemon program themselves cannot start an ARM child without binfmt_misc; they run
# in the host build. Under emulation a test bound to the control loops' timing can miss its
# window when qemu falls behind, so a failed test gets two more tries; one that fails three
# times is a real failure.
tests_status=0
if [ "$mode" = full ]; then
  (cd "$build_dir" && ctest --output-on-failure -j"$(nproc)" --timeout 300 --repeat until-pass:3 \
    -E '^(SimulatedDaemon|HardwareDaemon|TcpRestartTest|Listeners/TcpBindFailureTest|KorvaneTune|KorvaneTuneOnRobot|Routines/KorvaneTuneWithoutDevice)\.') || tests_status=$?
elif [ "$mode" = ci ]; then
  # The unit tests step the code on clocks they drive: no retries.
  (cd "$build_dir" && ctest --output-on-failure -j"$(nproc)" --timeout 300 -L unit) || tests_status=$?
fi

# The ARM korvane_sim under qemu-arm, in a network and mount namespace of its own (its own
# loopback and an empty /tmp for /tmp/korvane), commanded by the host's korvanectl over both
# transports: the encoder counts, a wheel speed held while health updates come, stop, and
# the end on SIGTERM with status 0.
korvanectl="$PWD/$host_build_dir/korvanectl"
if [ ! -x "$korvanectl" ]; then
  cmake -S . -B "$host_build_dir" >/dev/null
  cmake --build "$host_build_dir" -j"$(nproc)" --target korvanectl
fi
smoke_log="$PWD/$build_dir/smoke-korvane_sim.log"
# shellcheck disable=SC2016 # expanded by the shell in the namespace
smoke='
set -eu
sim=$1 ctl=$2 log=$3
daemon= health=
fail() {
  echo "cross-build-armhf smoke: $*"
  for process in $health $daemon; do kill -KILL "$process" 2>/dev/null || true; done
  echo "--- korvane_sim:"; tail -5 "$log"; exit 1
}
counts() { "$ctl" "$@" positions | sed -n "s/^port \([0-3]\): \(-\?[0-9]*\) ticks$/\2/p" | tr "\n" " "; }
qemu-arm -L / "$sim" >"$log" 2>&1 &
daemon=$!
i=0
until [ -S /tmp/korvane ]; do
  i=$((i + 1))
  [ "$i" -le 600 ] || fail "no /tmp/korvane after 60 s"
  kill -0 "$daemon" 2>/dev/null || fail "korvane_sim ended at start"
  sleep 0.1
done
[ "$(counts)" = "0 0 0 0 " ] || fail "counts at start: $(counts)"
# Health updates keep the watchdog from stopping the wheels while they turn.
"$ctl" health --every 100 >/dev/null &
health=$!
"$ctl" speed 0=5 3=5
sleep 1
set -- $(counts --tcp 127.0.0.1)
[ "$1" -gt 0 ] && [ "$4" -gt 0 ] && [ "$2" -eq 0 ] && [ "$3" -eq 0 ] || fail "counts while driving: $*"
"$ctl" --tcp 127.0.0.1 stop
# At rest, with the health updates still coming (stop, not the watchdog, halts the wheels):
# the counts stand still between two readings.
i=0 before=$(counts)
while sleep 0.5; now=$(counts); [ "$now" != "$before" ]; do
  i=$((i + 1))
  [ "$i" -le 20 ] || fail "wheels still turn after stop: $now"
  before=$now
done
kill "$health"
wait "$health" || true
health=
echo "cross-build-armhf smoke: counts at rest after stop: $now"
kill -TERM "$daemon"
status=0
wait "$daemon" || status=$?
[ "$status" -eq 0 ] || fail "korvane_sim ended with status $status on SIGTERM"
grep -q "Received SIGTERM: motors stopped" "$log" || fail "korvane_sim did not stop the motors on SIGTERM"
'
clients/tests/run-isolated.sh sh -c "$smoke" smoke "$PWD/$build_dir/korvane_sim" "$korvanectl" "$smoke_log"
echo "cross-build-armhf: the ARM korvane_sim ran under qemu-arm, drove, stopped and ended with status 0"
if [ "$tests_status" -ne 0 ]; then
  echo "cross-build-armhf: some ARM tests failed (ctest status $tests_status)"
  exit "$tests_status"
fi
echo "cross-build-armhf: ARM build in $build_dir passed"
