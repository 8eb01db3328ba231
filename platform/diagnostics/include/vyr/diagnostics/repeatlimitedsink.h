// RepeatLimitedSink: a Sink that passes what it is given on to another sink, with floods of
// reports limited, as the default output to standard error does. A program whose own sink
// writes reports out (to a terminal, a log) wraps it in one of these, so that a call that
// fails in a loop does not write a line per failure:
//
//   MyLogSink log;
//   vyr::diagnostics::RepeatLimitedSink limited(log);
//   vyr::diagnostics::ScopedSink use(limited);
//
// The limit is by place (source file and line): the first report of a place is passed on; the
// others from that place within the interval are only counted; the first one after it is passed
// on with the count added to its text, " (N more from here were left out since the last one
// written)". A place that falls silent with reports left out has its last one passed on with
// the count (" (the last of N from here left out since the last one written)") once its
// interval is over, at the next report of any place, or when the RepeatLimitedSink ends. At
// most 4096 places are tracked; reports of further places pass unlimited. Traces always pass.
//
// Threading: Write may be called from any thread; it takes a lock of its own and calls the
// next sink under it, one call at a time. Lifetime: the next sink must outlive this one.
#pragma once

#include <chrono>
#include <memory>

#include "vyr/diagnostics/export.h"
#include "vyr/diagnostics/sink.h"

namespace vyr::diagnostics {

// The interval of VYR_REPORT_REPEAT_SECONDS: 10 s when unset or not a number from 0 to 86400;
// 0 passes every report.
VYR_DIAGNOSTICS_API std::chrono::seconds ReportRepeatInterval();

class VYR_DIAGNOSTICS_API RepeatLimitedSink : public Sink {
 public:
  explicit RepeatLimitedSink(Sink& next, std::chrono::seconds interval = ReportRepeatInterval());
  // Passes on the counts still open.
  ~RepeatLimitedSink() override;
  RepeatLimitedSink(const RepeatLimitedSink&) = delete;
  RepeatLimitedSink& operator=(const RepeatLimitedSink&) = delete;

  void Write(const Record& record) override;

 private:
  struct State;
  const std::unique_ptr<State> state_;
};

}  // namespace vyr::diagnostics
