// A sink that limits floods of reports before another sink.
#include "vyr/diagnostics/repeatlimitedsink.h"

#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "repeatlimit.h"

namespace vyr::diagnostics {

std::chrono::seconds ReportRepeatInterval() {
  constexpr std::chrono::seconds kDefault{10};
  const char* value = std::getenv("VYR_REPORT_REPEAT_SECONDS");
  if (value == nullptr || *value == '\0') return kDefault;
  char* end = nullptr;
  const long seconds = std::strtol(value, &end, 10);
  // Accepts only a whole number from 0 to 86400: "10s" stops at the 's' and gives the default, as
  // does an overflowing value, which strtol clamps. 0 is accepted and turns the limit off.
  if (*end != '\0' || seconds < 0 || seconds > 86400) return kDefault;
  return std::chrono::seconds(seconds);
}

struct RepeatLimitedSink::State {
  State(Sink& next, std::chrono::seconds interval) : next(next), limiter(interval) {}

  // The caller must hold `mutex`, as this calls next.
  void PassPending(const std::vector<RepeatLimiter::Pending>& pending) {
    for (const auto& p : pending) {
      Record last = p.last;
      last.text += " (the last of " + std::to_string(p.leftOut) +
                   " from here left out since the last one written)";
      next.Write(last);
    }
  }

  // Not owned; it must outlive this sink, whose destructor still writes to it.
  Sink& next;
  std::mutex mutex;  // serialises the calls of next and guards limiter
  RepeatLimiter limiter;
};

RepeatLimitedSink::RepeatLimitedSink(Sink& next, std::chrono::seconds interval)
    : state_(std::make_unique<State>(next, interval)) {}

RepeatLimitedSink::~RepeatLimitedSink() {
  std::lock_guard lock(state_->mutex);
  state_->PassPending(state_->limiter.TakeAll());
}

void RepeatLimitedSink::Write(const Record& record) {
  std::lock_guard lock(state_->mutex);
  // Trace records skip the limiter: they are neither counted nor prompt a look for ended
  // intervals.
  if (record.kind == Kind::Trace) {
    state_->next.Write(record);
    return;
  }
  const auto now = RepeatLimiter::Clock::now();
  // No timer runs, so pending counts come out only here, on a later report from any place, or in
  // the destructor. With a 10 s interval and reports of one place at 0, 3, 9 and 12 s, the last
  // call first writes the 9 s record with a count of 2; Admit then sees a new place and lets the
  // 12 s report through.
  state_->PassPending(state_->limiter.Due(now));
  const RepeatLimiter::Verdict verdict = state_->limiter.Admit(record, now);
  if (!verdict.write) return;
  if (verdict.leftOut == 0) {
    state_->next.Write(record);
    return;
  }
  Record counted = record;
  counted.text += " (" + std::to_string(verdict.leftOut) +
                  " more from here were left out since the last one written)";
  state_->next.Write(counted);
}

}  // namespace vyr::diagnostics
