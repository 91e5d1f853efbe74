#!/usr/bin/env bash
# The robot's build: everything but the benchmarks cross-compiled for 32-bit ARM, its unit
# tests under qemu-arm, and the ARM korvane_sim driven under qemu-arm by the host's korvanectl
# (built by scripts/test.sh). About 6 minutes on two cores, the armhf packages' first install
# aside; `scripts/cross-build-armhf.sh --smoke`, the two daemon programs and the smoke alone,
# about 1.2 minutes. The whole cross build with every ARM test: scripts/cross-build-armhf.sh
set -euo pipefail
cd "$(dirname "$0")/../.."
scripts/cross-build-armhf.sh --ci
