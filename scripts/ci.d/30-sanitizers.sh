#!/usr/bin/env bash
# The whole suite under AddressSanitizer + UndefinedBehaviorSanitizer, then under
# ThreadSanitizer. Each takes a few minutes on a small machine (a build of its own plus the
# suite, which is timing-bound rather than CPU-bound). KORVANE_SANITIZERS="asan" runs one.
set -euo pipefail
cd "$(dirname "$0")/../.."
# On a small machine both runs would not fit CI's time with the rest: ASan+UBSan alone there.
default_kinds="asan tsan"
if [ "$(nproc)" -lt 8 ]; then default_kinds="asan"; fi
for kind in ${KORVANE_SANITIZERS:-$default_kinds}; do
  echo "=== sanitizers: $kind"
  scripts/sanitizers.sh "$kind"
done
