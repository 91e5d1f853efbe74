#!/usr/bin/env bash
# Installs what is missing, builds, and runs the robot's own binary, build/korvane_server, on
# the simulated board behind an emulated /dev/spidev1.2, in the foreground: it serves
# "/tmp/korvane" and TCP port 9090 and logs to standard output. Arguments go to korvane_board
# before the program, e.g. scripts/run-board.sh --frames /tmp/frames.log
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh
exec build/korvane_board "$@" -- build/korvane_server
