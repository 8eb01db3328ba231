// Export macro of the date-time library: marks what the shared library exports. Everything else is
// hidden (the build compiles with hidden visibility), so the exported surface is exactly the
// declarations that carry this macro.
#pragma once

#if defined(_WIN32)
#  if defined(VYR_DATETIME_BUILDING)
#    define VYR_DATETIME_API __declspec(dllexport)
#  else
#    define VYR_DATETIME_API __declspec(dllimport)
#  endif
#else
#  define VYR_DATETIME_API __attribute__((visibility("default")))
#endif
