#!/usr/bin/env bash
# Builds the whole suite with a sanitizer and runs ctest in that build:
#   scripts/sanitizers.sh asan   AddressSanitizer + UndefinedBehaviorSanitizer, in build-asan
#   scripts/sanitizers.sh tsan   ThreadSanitizer, in build-tsan
# Any report fails the test that caused it. Extra arguments go to ctest (e.g. -R Spi).
set -euo pipefail
cd "$(dirname "$0")/.."

kind=${1:-}
shift || true
suppressions="$PWD/scripts/sanitizer-suppressions"
case "$kind" in
  asan)
    build_dir=${KORVANE_ASAN_BUILD_DIR:-build-asan}
    flags="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
    export ASAN_OPTIONS="abort_on_error=1:detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1"
    export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
    export LSAN_OPTIONS="suppressions=$suppressions/lsan.supp:print_suppressions=0"
    ;;
  tsan)
    build_dir=${KORVANE_TSAN_BUILD_DIR:-build-tsan}
    flags="-fsanitize=thread -fno-omit-frame-pointer"
    export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$suppressions/tsan.supp"
    ;;
  *)
    echo "usage: $0 asan|tsan [ctest arguments]" >&2
    exit 2
    ;;
esac

# Sanitized code runs several times slower; debug information keeps the reports readable.
cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVANE_WERROR=ON \
  -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags" >/dev/null
cmake --build "$build_dir" -j"$(nproc)"

start=$(date +%s)
(cd "$build_dir" && ctest --output-on-failure -j"$(nproc)" --timeout 600 "$@")
echo "sanitizers: $kind suite passed in $(( $(date +%s) - start )) s"
