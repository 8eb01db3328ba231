# The fuzz build: every library and tool instrumented for libFuzzer's coverage, with
# AddressSanitizer and UndefinedBehaviorSanitizer; any sanitizer finding stops the run.
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "VYR_FUZZ needs clang (libFuzzer): configure with CXX=clang++")
endif()
if(VYR_SANITIZE)
  message(FATAL_ERROR "VYR_FUZZ chooses its own sanitizers: leave VYR_SANITIZE empty")
endif()
add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all
                    -fno-omit-frame-pointer)
add_link_options(-fsanitize=address,undefined)
