#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the ctest suite, then each further
# check in scripts/ci.d/ in name order.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh -DKORVANE_WERROR=ON
(cd build && ctest --output-on-failure -j"$(nproc)" --timeout 300)
for step in scripts/ci.d/*.sh; do
  [ -e "$step" ] || continue
  echo "=== $step"
  bash "$step"
done
