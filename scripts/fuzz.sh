#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (ASan + UBSan) in build-fuzz and runs each for
# SECONDS (default 60). Inputs that once crashed a target are kept in
# fuzz/regressions/<target>/ and replayed first on every run; a new crash lands there too and
# fails the run. The growing corpus stays in build-fuzz/corpus/<target>/ between runs.
#
#   scripts/fuzz.sh [SECONDS]          all targets, side by side
#   FUZZ_TARGETS="spi_reply_fuzz" scripts/fuzz.sh 3600
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
build_dir=${KORVANE_FUZZ_BUILD_DIR:-build-fuzz}
targets=${FUZZ_TARGETS:-"process_message_fuzz unix_stream_fuzz spi_reply_fuzz"}
instrument="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"

cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_CXX_FLAGS="$instrument" -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" \
  -DKORVANE_FUZZ=ON -DKORVANE_BUILD_TESTS=OFF -DKORVANE_WERROR=ON >/dev/null
# shellcheck disable=SC2086
cmake --build "$build_dir" -j"$(nproc)" --target fuzz_seed_generator $targets

seeds="$build_dir/seeds"
mkdir -p "$seeds"
"$build_dir/fuzz/fuzz_seed_generator" "$seeds"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# The daemon's singletons and their detached threads are made once and never destroyed.
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$PWD/scripts/sanitizer-suppressions/lsan.supp}

status=0
for target in $targets; do
  regressions="fuzz/regressions/$target"
  mkdir -p "$regressions"
  mapfile -t saved < <(find "$regressions" -type f ! -name '.keep' | sort)
  if [ ${#saved[@]} -gt 0 ]; then
    echo "=== $target: replaying ${#saved[@]} saved input(s)"
    if ! "$build_dir/fuzz/$target" "${saved[@]}" >"$build_dir/$target.replay.log" 2>&1; then
      echo "FAIL: $target crashes on a saved input again; see $build_dir/$target.replay.log"
      tail -n 30 "$build_dir/$target.replay.log"
      status=1
    fi
  fi
done

pids=()
for target in $targets; do
  corpus="$build_dir/corpus/$target"
  mkdir -p "$corpus"
  echo "=== $target: fuzzing for ${seconds}s"
  "$build_dir/fuzz/$target" -max_total_time="$seconds" -timeout=20 -max_len=4096 -print_final_stats=1 \
    -artifact_prefix="fuzz/regressions/$target/" "$corpus" "$seeds/$target" \
    >"$build_dir/$target.log" 2>&1 &
  pids+=($!)
done

i=0
for target in $targets; do
  if wait "${pids[$i]}"; then
    runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$build_dir/$target.log" | grep -o '[0-9]*$' || echo "?")
    cov=$(grep -o 'cov: [0-9]*' "$build_dir/$target.log" | tail -n 1 || true)
    echo "ok: $target ran $runs inputs ($cov), no crash"
  else
    echo "FAIL: $target found a crash; the input is in fuzz/regressions/$target/; log $build_dir/$target.log"
    tail -n 40 "$build_dir/$target.log"
    status=1
  fi
  i=$((i + 1))
done
exit $status
