// LineOutput's part that is the same on every system; the writes and the waits are in
// lineoutput_posix.cpp and lineoutput_windows.cpp.
#include "lineoutput.h"

#include <string>
#include <utility>

namespace vyr::tools {

LineOutput::LineOutput(int fd) : fd_(fd), isPipe_(IsPipe(fd)) {}

void LineOutput::FailWith(std::string reason) {
  if (failed_) return;
  failed_ = true;
  error_ = std::move(reason);
}

bool LineOutput::WriteLine(std::string_view line) {
  std::lock_guard lock(mutex_);
  if (failed_) return false;
  line_.assign(line);
  line_ += '\n';
  return WriteLocked(line_, nullptr);
}

bool LineOutput::Write(std::string_view text, std::size_t* written) {
  std::lock_guard lock(mutex_);
  if (written) *written = 0;
  if (failed_) return false;
  return WriteLocked(text, written);
}

bool LineOutput::Failed() const {
  std::lock_guard lock(mutex_);
  return failed_;
}

std::string LineOutput::Error() const {
  std::lock_guard lock(mutex_);
  return error_;
}

}  // namespace vyr::tools
