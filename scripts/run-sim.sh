#!/usr/bin/env bash
# Installs what is missing, builds, and runs the daemon on the simulated robot in the
# foreground: it serves "/tmp/korvane" and TCP port 9090 and logs to standard output.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh
exec build/korvane_sim
