// FUZZ_CHECK: a property of a fuzz target. When it does not hold, the target says which one and
// where, and aborts, so that libFuzzer keeps the input as a reproducer and the run fails.
#pragma once

#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(condition)                                                              \
  do {                                                                                     \
    if (!(condition)) {                                                                    \
      std::fprintf(stderr, "property does not hold: %s\n  at %s:%d\n", #condition,         \
                   __FILE__, __LINE__);                                                    \
      std::abort();                                                                        \
    }                                                                                      \
  } while (0)
