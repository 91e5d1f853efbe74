#!/usr/bin/env bash
# The whole suite under AddressSanitizer + UndefinedBehaviorSanitizer, then under
# ThreadSanitizer. Each takes a few minutes on a small machine (a build of its own plus the
# suite, which is timing-bound rather than CPU-bound). KORVANE_SANITIZERS="asan" runs one.
set -euo pipefail
cd "$(dirname "$0")/../.."
for kind in ${KORVANE_SANITIZERS:-asan tsan}; do
  echo "=== sanitizers: $kind"
  scripts/sanitizers.sh "$kind"
done
