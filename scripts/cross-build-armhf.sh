#!/usr/bin/env bash
# Cross-builds everything for the robot's Raspberry Pi (32-bit ARM, hard-float) with Debian's
# cross toolchain, then runs the ARM test programs and the simulated daemon under qemu-arm as
# a smoke test. Build directory: build-armhf (or $KORVANE_ARMHF_BUILD_DIR).
#
# Installing the :armhf libraries upgrades some host packages (libc6 among them) to the same
# versions; the host build keeps working afterwards.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${KORVANE_ARMHF_BUILD_DIR:-build-armhf}
host_build_dir=${KORVANE_BUILD_DIR:-build}

packages=(
  crossbuild-essential-armhf qemu-user
  libprotobuf-dev:armhf libspdlog-dev:armhf libfmt-dev:armhf libsystemd-dev:armhf
  libgtest-dev:armhf libgmock-dev:armhf libbenchmark-dev:armhf libgpiod-dev:armhf
)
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

cmake -S . -B "$build_dir" -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/toolchain-armhf.cmake" \
  -DCMAKE_BUILD_TYPE=${CMAKE_BUILD_TYPE:-RelWithDebInfo}
cmake --build "$build_dir" -j"$(nproc)"
file "$build_dir/korvane_server" | grep -q "ARM, EABI5" || { echo "cross-build-armhf: not an ARM binary"; exit 1; }

# ctest runs each ARM test program through qemu-arm (the toolchain's emulator). Tests that
# exec a daemon program themselves cannot start an ARM child without binfmt_misc; they run
# in the host build. Under emulation a test bound to the control loops' timing can miss its
# window when qemu falls behind, so a failed test gets two more tries; one that fails three
# times is a real failure.
tests_status=0
(cd "$build_dir" && ctest --output-on-failure -j"$(nproc)" --timeout 300 --repeat until-pass:3 \
  -E '^(SimulatedDaemon|HardwareDaemon|TcpRestartTest|Listeners/TcpBindFailureTest|KorvaneTune)\.') || tests_status=$?

# The simulated daemon under qemu, commanded by the host's korvanectl over both transports.
korvanectl="$host_build_dir/korvanectl"
if [ ! -x "$korvanectl" ]; then
  cmake -S . -B "$host_build_dir" >/dev/null
  cmake --build "$host_build_dir" -j"$(nproc)" --target korvanectl
fi
smoke=$(mktemp "$PWD/$build_dir/smoke.XXXXXX.sh")
trap 'rm -f "$smoke"' EXIT
cat > "$smoke" <<SMOKE
#!/bin/sh
set -e
qemu-arm -L / "$PWD/$build_dir/korvane_sim" > /tmp/korvane_sim.log 2>&1 &
sim=\$!
for i in \$(seq 100); do [ -S /tmp/korvane ] && break; sleep 0.1; done
"$PWD/$korvanectl" positions
"$PWD/$korvanectl" --tcp 127.0.0.1 drive-distance 0.1 --speed 0.2
"$PWD/$korvanectl" --json positions
kill \$sim
head -1 /tmp/korvane_sim.log
SMOKE
chmod +x "$smoke"
clients/tests/run-isolated.sh "$smoke"
echo "cross-build-armhf: the simulated daemon ran under qemu-arm and answered"
if [ "$tests_status" -ne 0 ]; then
  echo "cross-build-armhf: some ARM tests failed (ctest status $tests_status)"
  exit "$tests_status"
fi
echo "cross-build-armhf: ARM build in $build_dir passed"
