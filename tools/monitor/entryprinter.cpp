#include "entryprinter.h"

#include <string>
#include <utility>

#include "servicenotices.h"

namespace vyr::tools {

namespace zv = vyr::iface::zorvane;

namespace {
bool IsHeartbeat(const zv::LogMessage& message) {
  return message.getType() == zv::LOGTYPE_EVENT && message.getErrorCode() == kHeartbeatCode;
}

// The service's notice that this client is durable: it resumes after the last entry it took.
bool IsResume(const zv::LogMessage& message) {
  return message.getType() == zv::LOGTYPE_EVENT && message.getErrorCode() == kResumeCode &&
         message.getOrDefaultErrorMri("") == kNoticeMri;
}
}  // namespace

EntryPrinter::EntryPrinter(LineSink& out, Settings settings, std::function<void()> done)
    : out_(out), settings_(std::move(settings)), done_(std::move(done)) {}

void EntryPrinter::deliverLogMessage(const zv::LogMessage& message) { Print(message); }

EntryPrinter::Result EntryPrinter::Print(const zv::LogMessage& message) {
  bool tell = false;
  Result result = Result::Printed;
  {
    std::lock_guard lock(mutex_);
    // Not the output's state: after Stop, the output may be gone while the runtime delivers.
    if (ended_) return failed_ ? Result::Failed : Result::Ended;
    if (IsResume(message)) out_.WriteThrough();
    const bool forced = settings_.heartbeatFirst && !sawHeartbeat_;
    if (forced) {
      if (!IsHeartbeat(message)) return Result::PassedOver;
      sawHeartbeat_ = true;
    } else if (!settings_.filter.Matches(message)) {
      return Result::PassedOver;
    }
    // Formatted under the lock: lines leave in the order they were counted.
    line_.clear();
    AppendEntry(line_, message, settings_.mode, settings_.colour);
    if (out_.WriteLine(line_)) {
      ++printed_;
      ended_ = settings_.count && printed_ >= *settings_.count;
    } else {
      ended_ = true;
      failed_ = true;
      result = Result::Failed;
    }
    tell = ended_;
  }
  if (tell && done_) done_();
  return result;
}

void EntryPrinter::Stop() {
  std::lock_guard lock(mutex_);
  ended_ = true;
}

std::uint64_t EntryPrinter::Printed() const {
  std::lock_guard lock(mutex_);
  return printed_;
}

bool EntryPrinter::Done() const {
  std::lock_guard lock(mutex_);
  return settings_.count && printed_ >= *settings_.count;
}

}  // namespace vyr::tools
