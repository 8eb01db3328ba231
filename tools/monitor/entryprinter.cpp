#include "entryprinter.h"

#include <string>
#include <utility>

#include "logjson.h"
#include "vyr/diagnostics/sink.h"

namespace vyr::tools {

namespace zv = vyr::iface::zorvane;

EntryPrinter::EntryPrinter(std::FILE* out, Format format, std::optional<std::uint64_t> count,
                           std::function<void()> done)
    : out_(out), format_(format), count_(count), done_(std::move(done)) {}

void EntryPrinter::deliverLogMessage(const zv::LogMessage& message) { Print(message); }

void EntryPrinter::Print(const zv::LogMessage& message) {
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
  }
  const std::string line = format_ == Format::Json
                               ? ToJsonLine(message)
                               : vyr::diagnostics::EscapeForLine(message.toString());
  bool reached = false;
  {
    std::lock_guard lock(mutex_);
    if (stopped_ || (count_ && printed_ >= *count_)) return;
    std::fwrite(line.data(), 1, line.size(), out_);
    std::fputc('\n', out_);
    std::fflush(out_);
    ++printed_;
    reached = count_ && printed_ == *count_;
  }
  if (reached && done_) done_();
}

void EntryPrinter::Stop() {
  std::lock_guard lock(mutex_);
  stopped_ = true;
}

std::uint64_t EntryPrinter::Printed() const {
  std::lock_guard lock(mutex_);
  return printed_;
}

bool EntryPrinter::Done() const {
  std::lock_guard lock(mutex_);
  return count_ && printed_ >= *count_;
}

}  // namespace vyr::tools
