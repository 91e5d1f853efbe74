#!/bin/sh
# Redraws docs/images/box_drive.png and obstacle_square.png from korvane_sim runs in the shipped
# worlds (tools/record/simulation_plots.py), after scripts/build.sh. Each run's daemon binds
# /tmp/korvane and port 9090, so they run with a loopback and a /tmp of their own.
set -eu
cd "$(dirname "$0")/.."
BUILD="${BUILD:-build}"
PYTHONPATH="$PWD/clients/python" KORVANE_PYTHON_GENERATED="$PWD/$BUILD/python" \
  exec clients/tests/run-isolated.sh /usr/bin/python3 tools/record/simulation_plots.py --build "$PWD/$BUILD" "$@"
