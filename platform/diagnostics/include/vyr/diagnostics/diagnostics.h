// The diagnostics library: traces and failure reports of the controller's libraries.
//
// A report is made in two steps: the first call formats the message and returns a handle, the
// second adds the source location and the component, records the report and frees the handle.
//
//   qor_handle h = qor_sds_fatal(1, 11504, "Value is not a LogType: %s", text.c_str());
//   qor_sds_log(__FILE__, __LINE__, "ns::Function", "ZORVANE", h);
//
// The format is always the caller's own constant; text from outside goes in as an argument.
//
// Threading: every function may be called from any thread. Ownership: a handle belongs to the
// caller until it is passed to qor_trc_log or qor_sds_log, which take it and free it; a null
// handle is accepted there and records nothing.
#pragma once

#include "vyr/diagnostics/export.h"

#if defined(__MINGW32__)
// mingw's C++ library formats with its own C99 printf (%zu, %lld), not Microsoft's, so the
// formats are checked as GNU ones.
#  define VYR_PRINTF_FORMAT(fmt, args) __attribute__((format(gnu_printf, fmt, args)))
#elif defined(__GNUC__) || defined(__clang__)
#  define VYR_PRINTF_FORMAT(fmt, args) __attribute__((format(printf, fmt, args)))
#else
#  define VYR_PRINTF_FORMAT(fmt, args)
#endif

extern "C" {

// A message or report under construction; pointer-sized and opaque.
typedef struct qor_message* qor_handle;

// Non-zero when traces of `level` are wanted. Levels are 1 (least detail) upwards; the
// environment variable VYR_TRACE_LEVEL sets the highest level that is traced, and traces are off
// when it is unset, empty, 0 or not a number. vyr::diagnostics::SetTraceLevel overrides it.
VYR_DIAGNOSTICS_API int trace_enabled(int level);

// Formats a trace message. Never returns null.
VYR_DIAGNOSTICS_API qor_handle qor_trc_msg(const char* format, ...) VYR_PRINTF_FORMAT(1, 2);

// Records a trace at the given source location and frees `message`.
VYR_DIAGNOSTICS_API void qor_trc_log(const char* file, int line, const char* function,
                                     const char* component, qor_handle message);

// Formats a failure report. `severity` 1 is an error that the caller recovers from; `code` is
// the message number of the report's catalogue entry (11504: a failure inside an interface
// library). Never returns null.
VYR_DIAGNOSTICS_API qor_handle qor_sds_fatal(int severity, int code, const char* format, ...)
    VYR_PRINTF_FORMAT(3, 4);

// Records a failure report at the given source location and frees `report`.
VYR_DIAGNOSTICS_API void qor_sds_log(const char* file, int line, const char* function,
                                     const char* component, qor_handle report);

}  // extern "C"
