// Export macro of the Zorvane binding library: marks what the shared library exports. Everything else is
// hidden (the build compiles with hidden visibility), so the exported surface is exactly the
// declarations that carry this macro.
#pragma once

#if defined(_WIN32)
#  if defined(VYR_ZORVANE_BUILDING)
#    define VYR_ZORVANE_API __declspec(dllexport)
#  else
#    define VYR_ZORVANE_API __declspec(dllimport)
#  endif
#else
#  define VYR_ZORVANE_API __attribute__((visibility("default")))
#endif
