#!/usr/bin/env bash
# The house rules that a machine can check: the code's format (.clang-format), clang-tidy's
# checks (.clang-tidy) on the daemon and its platform layer, and a ctest label on every test, so
# that `ctest -L` can pick any part of the suite.
set -euo pipefail
cd "$(dirname "$0")/../.."
build_dir=${KORVANE_BUILD_DIR:-build}

echo "house rules: format"
git ls-files '*.cpp' '*.h' | xargs clang-format --dry-run --Werror

echo "house rules: clang-tidy on src/, include/ and platform/"
# Headers are checked through the sources that include them (HeaderFilterRegex).
tidy_log=$(mktemp)
trap 'rm -f "$tidy_log"' EXIT
git ls-files 'src/*.cpp' 'platform/*.cpp' |
  xargs -P "$(nproc)" -n 4 clang-tidy -p "$build_dir" --quiet \
    --header-filter='/(include|src|platform)/' --extra-arg=-Wno-unknown-warning-option >"$tidy_log" 2>&1 || true
if grep -q "warning:\|error:" "$tidy_log"; then
  grep -A3 "warning:\|error:" "$tidy_log"
  echo "house rules: clang-tidy has findings" >&2
  exit 1
fi

echo "house rules: a label on every test"
unlabelled=$(cd "$build_dir" && ctest -N -LE '.+' | sed -n 's/^ *Test *#[0-9]*: //p')
if [ -n "$unlabelled" ]; then
  printf '%s\n' "$unlabelled"
  echo "house rules: these tests have no ctest label" >&2
  exit 1
fi
echo "house rules: all kept"
