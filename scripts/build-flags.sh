# Sourced by the scripts that configure a build of the tree: build_flag_args holds the CMake
# options of two choices that make a build quicker, given either way, so that a build folder
# configured with one choice never keeps it for the other.
#
# DEBUG_INFO: how much debugging information the RelWithDebInfo and Debug builds carry.
#   full   (the default) what CMake gives: -g, everything a debugger shows;
#   lines  line tables only (-g1): a sanitizer's report and a backtrace still name every
#          function, file and line, a debugger shows no variables; a build takes about a third
#          less time.
# TESTS_OPTIMIZE: the optimization of the tests' own code (tests/: the test programs and their
#   helpers), for example -Og, which compiles them in about 40 % less time than -O2; empty (the
#   default): the build type's. The libraries and programs under test keep the build type's.
# CI builds with DEBUG_INFO=lines and TESTS_OPTIMIZE=-Og (.ci/run).
case "${DEBUG_INFO:-full}" in
  full) debug_info_flag=-g ;;
  lines) debug_info_flag=-g1 ;;
  *) echo "DEBUG_INFO is full or lines, not '$DEBUG_INFO'" >&2; exit 2 ;;
esac
# The tree is C++ only.
build_flag_args=("-DVYR_TESTS_OPTIMIZE=${TESTS_OPTIMIZE:-}"
                 "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 $debug_info_flag -DNDEBUG"
                 "-DCMAKE_CXX_FLAGS_DEBUG=$debug_info_flag")
unset debug_info_flag
