// Export macro of the diagnostics library: marks what the shared library exports. Everything else is
// hidden (the build compiles with hidden visibility), so the exported surface is exactly the
// declarations that carry this macro.
#pragma once

#if defined(_WIN32)
#  if defined(VYR_DIAGNOSTICS_BUILDING)
#    define VYR_DIAGNOSTICS_API __declspec(dllexport)
#  else
#    define VYR_DIAGNOSTICS_API __declspec(dllimport)
#  endif
#else
#  define VYR_DIAGNOSTICS_API __attribute__((visibility("default")))
#endif
