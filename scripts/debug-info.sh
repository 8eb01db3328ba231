# Sourced by the scripts that configure a build of the tree. DEBUG_INFO chooses how much
# debugging information the RelWithDebInfo and Debug builds carry:
#   full   (the default) what CMake gives: -g, everything a debugger shows;
#   lines  line tables only (-g1): a sanitizer's report and a backtrace still name every
#          function, file and line, a debugger shows no variables; a build takes about a third
#          less time, so CI builds so.
# debug_info_args holds the CMake options; they are given either way, so that a build folder
# configured with one choice never keeps it for the other.
case "${DEBUG_INFO:-full}" in
  full) debug_info_flag=-g ;;
  lines) debug_info_flag=-g1 ;;
  *) echo "DEBUG_INFO is full or lines, not '$DEBUG_INFO'" >&2; exit 2 ;;
esac
debug_info_args=()
for lang in C CXX; do
  debug_info_args+=("-DCMAKE_${lang}_FLAGS_RELWITHDEBINFO=-O2 $debug_info_flag -DNDEBUG"
                    "-DCMAKE_${lang}_FLAGS_DEBUG=$debug_info_flag")
done
unset lang debug_info_flag
