#!/usr/bin/env bash
# Configures and builds the tree. BUILD_DIR (default build), SANITIZE (address,undefined or
# thread), BUILD_TYPE (default RelWithDebInfo) and CXX (the compiler, default c++: GCC) choose
# the build; WERROR=OFF lets warnings through (they are errors in this development build and in
# CI; a plain cmake build leaves them warnings); DEBUG_INFO=lines builds with line tables only
# and TESTS_OPTIMIZE=-Og compiles the tests' own code so (scripts/build-flags.sh). TARGET builds that target only (tests-runtime:
# the programs of the runtime's tests). With ccache installed the build goes through it (CCACHE=0:
# not; see scripts/ccache.sh), so that a build of the same sources in another clone, such as
# scripts/test-location.sh's, finds what this one compiled.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

build_dir=${BUILD_DIR:-build}
args=(-G Ninja -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}" -DVYR_WERROR="${WERROR:-ON}")
# shellcheck source=scripts/ccache.sh
. scripts/ccache.sh
args+=("${ccache_args[@]}")
# shellcheck source=scripts/build-flags.sh
. scripts/build-flags.sh
args+=("${build_flag_args[@]}")
# A build folder keeps the compiler it was made with unless CXX names another.
[ -z "${CXX:-}" ] || args+=(-DCMAKE_CXX_COMPILER="$CXX")
if [ -n "${SANITIZE:-}" ]; then
  args+=(-DVYR_SANITIZE="$SANITIZE" -DVYR_BUILD_BENCH=OFF)
fi
cmake -S . -B "$build_dir" "${args[@]}" >/dev/null
cmake --build "$build_dir" ${TARGET:+--target "$TARGET"}
