#!/usr/bin/env bash
# Cross-builds everything for 64-bit Windows (mingw-w64) into build-windows and runs every
# test under Wine; exits non-zero when a test fails. Installs what it needs: mingw-w64, Wine
# and a GoogleTest built for the target from Debian's googletest sources.
# BUILD_DIR (default build-windows) chooses the build folder; warnings are errors unless
# WERROR=OFF; CTEST_JOBS (default 4) sets how many tests run at once.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

# Through setup.sh, which says what it installs (one line per package fetched and set up).
scripts/setup.sh cmake ninja-build g++-mingw-w64-x86-64-posix wine64 wine googletest \
  nlohmann-json3-dev libcli11-dev

build_dir=${BUILD_DIR:-build-windows}
mkdir -p "$build_dir"
build_dir=$(cd "$build_dir" && pwd)
toolchain=$root/cmake/toolchain-mingw64.cmake

# GoogleTest for the target, from the sources Debian ships, installed inside the build folder.
gtest_prefix=$build_dir/googletest-install
if [ ! -f "$gtest_prefix/lib/cmake/GTest/GTestConfig.cmake" ]; then
  echo "== GoogleTest for Windows"
  cmake -S /usr/src/googletest -B "$build_dir/googletest-build" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$gtest_prefix" -DBUILD_GMOCK=ON >/dev/null
  cmake --build "$build_dir/googletest-build"
  cmake --install "$build_dir/googletest-build" >/dev/null
fi

echo "== build for Windows"
# Through ccache when it is installed, as scripts/build.sh builds (scripts/ccache.sh).
# shellcheck source=scripts/ccache.sh
. scripts/ccache.sh
# DEBUG_INFO and TESTS_OPTIMIZE as for scripts/build.sh.
# shellcheck source=scripts/build-flags.sh
. scripts/build-flags.sh
# The header-only libraries come from cmake/cross, never from the build machine's own configs.
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
  -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}" -DVYR_WERROR="${WERROR:-ON}" \
  -DVYR_BUILD_BENCH=OFF "${ccache_args[@]}" "${build_flag_args[@]}" \
  -DCMAKE_PREFIX_PATH="$gtest_prefix;$root/cmake/cross" \
  -Dnlohmann_json_DIR="$root/cmake/cross/nlohmann_json" -DCLI11_DIR="$root/cmake/cross/CLI11" \
  >/dev/null
cmake --build "$build_dir"

# A private Wine prefix, and one wineserver kept for the whole run: without it every test
# program starts and stops a wineserver of its own, which costs seconds each.
export WINEPREFIX=$build_dir/wineprefix
export WINEDEBUG=${WINEDEBUG:--all}
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  echo "== Wine prefix $WINEPREFIX"
  wineboot --init >/dev/null 2>&1 || true
  wineserver -w
fi
wineserver -p 2>/dev/null || true  # one may run for this prefix already: it serves as well
stop_wineserver() { wineserver -k 2>/dev/null || true; }
trap stop_wineserver EXIT
# The first program of a session starts Wine's own services; programs that start beside it
# while it does can hang, so one runs alone first.
wine cmd /c exit >/dev/null 2>&1 || true

echo "== tests under Wine"
ctest --test-dir "$build_dir" --output-on-failure -j "${CTEST_JOBS:-4}"
