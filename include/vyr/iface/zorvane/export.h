// Export macro of the Zorvane binding library: marks what the shared library exports. Everything else is
// hidden (the build compiles with hidden visibility), so the exported surface is exactly the
// declarations that carry this macro. VYR_ZORVANE_STATIC is for code that links the library's
// objects into itself instead of importing them from the DLL (the tests of inner classes).
#pragma once

#if defined(_WIN32)
#  if defined(VYR_ZORVANE_STATIC)
#    define VYR_ZORVANE_API
#  elif defined(VYR_ZORVANE_BUILDING)
#    define VYR_ZORVANE_API __declspec(dllexport)
#  else
#    define VYR_ZORVANE_API __declspec(dllimport)
#  endif
#else
#  define VYR_ZORVANE_API __attribute__((visibility("default")))
#endif
