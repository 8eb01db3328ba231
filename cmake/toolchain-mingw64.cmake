# Cross-compiles for 64-bit Windows with Debian's mingw-w64 (the posix thread model, for
# std::thread and std::mutex), e.g.
#   cmake -S . -B build-windows -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw64.cmake
# scripts/test-windows.sh sets up, builds and runs the tests under Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(VYR_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${VYR_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VYR_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${VYR_MINGW_TRIPLE}-windres)

# Libraries and headers of the target only; programs (ninja, cmake) of the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${VYR_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
# Packages built for the target (GoogleTest) are found through CMAKE_PREFIX_PATH as well.
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

# Tests run their programs through Wine.
set(CMAKE_CROSSCOMPILING_EMULATOR wine)
