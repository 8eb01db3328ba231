#!/usr/bin/env bash
# Sets up, builds and runs every test. BUILD_DIR, SANITIZE, BUILD_TYPE and CXX as for build.sh;
# LABEL runs only the tests with that ctest label, and builds only them (the target
# tests-LABEL). Ends with one line for each test that was skipped and why (as a user who is
# not root: those that run processes as other users).
set -euo pipefail
cd "$(dirname "$0")/.."
if [ -n "${LABEL:-}" ]; then
  TARGET=tests-$LABEL scripts/build.sh
else
  scripts/build.sh
fi

build_dir=${BUILD_DIR:-build}
jobs=$(nproc)
ctest_args=(--test-dir "$build_dir" --output-on-failure -j "$jobs")
[ -z "${LABEL:-}" ] || ctest_args+=(-L "$LABEL")
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}
# Each test program writes what it ran to a report of its own, read for the skipped tests.
results=$build_dir/test-results
rm -rf "$results"
mkdir -p "$results"
GTEST_OUTPUT=xml:$(cd "$results" && pwd)/
export GTEST_OUTPUT
status=0
ctest "${ctest_args[@]}" || status=$?
scripts/skipped-tests.py "$results" || status=1
exit "$status"
