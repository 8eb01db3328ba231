#!/usr/bin/env bash
# Configures and builds the tree. BUILD_DIR (default build), SANITIZE (address,undefined or
# thread), BUILD_TYPE (default RelWithDebInfo) and CXX (the compiler, default c++: GCC) choose
# the build; WERROR=OFF lets warnings through (they are errors in this development build and in
# CI; a plain cmake build leaves them warnings). TARGET builds that target only (tests-runtime:
# the programs of the runtime's tests). With ccache installed the build goes through it (CCACHE=0:
# not): paths under the checkout are taken as relative to it (CCACHE_BASEDIR) and the build
# folder's path is left out of the hash (CCACHE_NOHASHDIR), so that a build of the same sources
# in another clone, such as scripts/test-location.sh's, finds what this one compiled (the
# debugging information may then name the other clone's folder, which only a debugger reads).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

build_dir=${BUILD_DIR:-build}
args=(-G Ninja -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}" -DVYR_WERROR="${WERROR:-ON}")
if [ "${CCACHE:-1}" != 0 ] && [ -z "${CMAKE_CXX_COMPILER_LAUNCHER:-}" ] && command -v ccache >/dev/null; then
  args+=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
  export CCACHE_BASEDIR=$PWD CCACHE_NOHASHDIR=true
fi
# A build folder keeps the compiler it was made with unless CXX names another.
[ -z "${CXX:-}" ] || args+=(-DCMAKE_CXX_COMPILER="$CXX")
if [ -n "${SANITIZE:-}" ]; then
  args+=(-DVYR_SANITIZE="$SANITIZE" -DVYR_BUILD_BENCH=OFF)
fi
cmake -S . -B "$build_dir" "${args[@]}" >/dev/null
cmake --build "$build_dir" ${TARGET:+--target "$TARGET"}
