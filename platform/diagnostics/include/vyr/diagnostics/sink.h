// Where recorded traces and reports go.
//
// By default each one is written to standard error as one line:
//   2026-12-23T10:32:45.123456Z ZORVANE error 1/11504 zorvane_tostring.cpp:42 ns::Fn: message
// with control characters of the message escaped (\n, \x1b...) so that a report stays one line.
//
// Floods are limited there, by place (source file and line): the first report of a place is
// written; the others from that place in the next 10 seconds are counted, not written; the first
// one after that is written with the count of those left out. The counts still open are written
// once their interval is over, or at the end of the program. VYR_REPORT_REPEAT_SECONDS sets the
// interval (0: every report is written). Traces are not limited: they are written only when
// asked for. See repeatlimitedsink.h, which a program's own sink can use for the same.
//
// A program or a test replaces that with a Sink of its own for a scope; it sees every report,
// unlimited:
//   RecordingSink sink;                 // a Sink of the test's
//   vyr::diagnostics::ScopedSink use(sink);
//
// Threading: Write may be called from any thread, also from several at once; the library
// serialises the calls, so a sink needs no lock of its own for them. A sink must not record a
// report itself. Lifetime: the sink must outlive the ScopedSink that installs it.
#pragma once

#include <string>

#include "vyr/diagnostics/export.h"

namespace vyr::diagnostics {

enum class Kind { Trace, Report };

// One recorded trace or report, as the sink sees it.
struct Record {
  Kind kind = Kind::Report;
  int severity = 0;       // reports only
  int code = 0;           // reports only
  std::string format;     // the format as the caller gave it
  std::string text;       // the formatted message
  std::string file;       // the source file, as passed
  int line = 0;
  std::string function;
  std::string component;
};

class VYR_DIAGNOSTICS_API Sink {
 public:
  virtual ~Sink();
  virtual void Write(const Record& record) = 0;
};

// Installs a sink for its lifetime and puts the one before it back when it ends. Scopes nest.
class VYR_DIAGNOSTICS_API ScopedSink {
 public:
  explicit ScopedSink(Sink& sink);
  ~ScopedSink();
  ScopedSink(const ScopedSink&) = delete;
  ScopedSink& operator=(const ScopedSink&) = delete;

 private:
  Sink* previous_;
};

// Overrides the trace level of VYR_TRACE_LEVEL for the whole process (0: traces off).
VYR_DIAGNOSTICS_API void SetTraceLevel(int level);

// The default sink's escaping of one message: control bytes and backslashes become escapes.
VYR_DIAGNOSTICS_API std::string EscapeForLine(const std::string& text);

}  // namespace vyr::diagnostics
