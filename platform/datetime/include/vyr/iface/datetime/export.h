// Export macro of the date-time library: marks what the shared library exports. Everything else is
// hidden (the build compiles with hidden visibility), so the exported surface is exactly the
// declarations that carry this macro. VYR_DATETIME_STATIC is for code that links the library's
// objects into itself instead of importing them from the DLL (the tests of inner classes).
#pragma once

#if defined(_WIN32)
#  if defined(VYR_DATETIME_STATIC)
#    define VYR_DATETIME_API
#  elif defined(VYR_DATETIME_BUILDING)
#    define VYR_DATETIME_API __declspec(dllexport)
#  else
#    define VYR_DATETIME_API __declspec(dllimport)
#  endif
#else
#  define VYR_DATETIME_API __attribute__((visibility("default")))
#endif
