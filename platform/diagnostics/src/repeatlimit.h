// RepeatLimiter: decides which reports of a flood the default sink writes out.
//
// Reports are grouped by where they come from (the key: source file and line). The first report
// of a place is written; the ones that follow from that place within the interval are only
// counted. The first one after the interval is written again, carrying the count of those left
// out, and opens the next interval. A place that stops reporting while some of its reports were
// left out gets a line with their count from Due, once its interval has ended, or from TakeAll
// when the program ends. So a loop that fails two million times writes about one line per
// interval, and no count is lost.
//
// The bound: at most kMaxPlaces places are tracked at once; a report from a further place is
// written unlimited (places are lines of code, so a program has far fewer).
//
// Threading: none of its own; the sink calls it under the sink's lock. Time is passed in, so that
// the decisions can be checked without waiting.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "vyr/diagnostics/sink.h"

namespace vyr::diagnostics {

class RepeatLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kMaxPlaces = 4096;

  // A zero interval writes every report.
  explicit RepeatLimiter(Clock::duration interval) : interval_(interval) {}

  struct Verdict {
    bool write = false;
    std::uint64_t leftOut = 0;  // reports of this place left out before this one
  };

  // Decides on `record`, made at `now`. A report that is left out is kept as its place's last.
  Verdict Admit(Record record, Clock::time_point now);

  // A place whose reports were left out, with the last of them.
  struct Pending {
    Record last;
    std::uint64_t leftOut = 0;
  };
  // The places whose interval ended before `now` with reports left out; they are forgotten.
  std::vector<Pending> Due(Clock::time_point now);
  // Every place with reports left out, at the end of the program.
  std::vector<Pending> TakeAll();

 private:
  struct Place {
    Clock::time_point since;  // when the written report of this interval came
    std::uint64_t leftOut = 0;
    Record last;
  };

  const Clock::duration interval_;
  std::unordered_map<std::string, Place> places_;
};

}  // namespace vyr::diagnostics
