#!/usr/bin/env bash
# The robot's build: korvane_server and korvane_sim cross-compiled for 32-bit ARM, and the
# ARM korvane_sim driven under qemu-arm by the host's korvanectl (built by scripts/test.sh).
# About 4 minutes on two cores, the armhf packages' first install aside. The whole cross
# build with the ARM test programs: scripts/cross-build-armhf.sh
set -euo pipefail
cd "$(dirname "$0")/../.."
scripts/cross-build-armhf.sh --smoke
