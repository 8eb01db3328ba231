# Sourced by the scripts that configure a build: with ccache installed (scripts/setup.sh installs
# it) and CCACHE not 0, ccache_args holds the CMake options that compile through it, and the
# settings that let a build of the same sources in another clone or a later run reuse what an
# earlier one compiled are exported: paths under the checkout are taken as relative to it
# (CCACHE_BASEDIR), and the build folder's path is left out of the hash (CCACHE_NOHASHDIR; the
# debugging information may then name the other clone's folder, which only a debugger reads).
# A launcher that the caller chose (CMAKE_CXX_COMPILER_LAUNCHER) is left as it is.
ccache_args=()
if [ "${CCACHE:-1}" != 0 ] && [ -z "${CMAKE_CXX_COMPILER_LAUNCHER:-}" ] && command -v ccache >/dev/null; then
  ccache_args=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
  export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD} CCACHE_NOHASHDIR=true
fi
