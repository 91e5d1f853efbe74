#!/usr/bin/env bash
# Short fuzz run: every target for about a minute (side by side), after replaying the saved
# crash inputs. A longer run: scripts/fuzz.sh 3600
set -euo pipefail
cd "$(dirname "$0")/../.."
scripts/fuzz.sh "${KORVANE_FUZZ_SECONDS:-60}"
