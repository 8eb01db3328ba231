// Export macro of the IPC runtime library: marks what the shared library exports. Everything else is
// hidden (the build compiles with hidden visibility), so the exported surface is exactly the
// declarations that carry this macro. VYR_IPC2_STATIC is for code that links the library's
// objects into itself instead of importing them from the DLL (the tests of inner classes).
#pragma once

#if defined(_WIN32)
#  if defined(VYR_IPC2_STATIC)
#    define VYR_IPC2_API
#  elif defined(VYR_IPC2_BUILDING)
#    define VYR_IPC2_API __declspec(dllexport)
#  else
#    define VYR_IPC2_API __declspec(dllimport)
#  endif
#else
#  define VYR_IPC2_API __attribute__((visibility("default")))
#endif
