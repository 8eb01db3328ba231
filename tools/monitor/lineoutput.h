// LineOutput: the monitor's standard output, written one whole line at a time with every write
// checked, so that a closed pipe or a full disk stops the monitor instead of going unnoticed.
//
// The first failed write is kept: from then on nothing more is written, Failed() is true and
// Error() says why ("Broken pipe", "No space left on device"). For a pipe, WaitUntilTaken waits
// until the reader has taken all that was written, so that a program that must not lose what
// it hands over (the controller errors it takes out of the service's queue) hands over the next
// line only once the previous one is gone.
//
// Threading: any thread; a mutex keeps the lines whole and the state exact. It does not own the
// descriptor.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "linesink.h"
#include "stopsignal.h"

namespace vyr::tools {

class LineOutput final : public LineSink {
 public:
  explicit LineOutput(int fd);

  // Writes `line` and a line end; false when it, or an earlier line, could not be written.
  bool WriteLine(std::string_view line) override;

  // Writes `text` (whole lines, each with its line end) as it is, in as few system calls as the
  // output takes; false as WriteLine. `written`, when given, gets how many bytes of it left.
  bool Write(std::string_view text, std::size_t* written = nullptr);

  // For a pipe: waits until its reader has read everything written so far; false (and Failed)
  // when the reader is gone first. At once for anything but a pipe. True, at once, when `stop`
  // is raised: the caller ends anyway.
  bool WaitUntilTaken(const StopSignal& stop);

  // True once a pipe's reader is gone or a terminal hung up, even before a write fails; then
  // Failed() is true too.
  bool ReaderGone();

  bool Failed() const;
  std::string Error() const;
  int Fd() const { return fd_; }

 private:
  static bool IsPipe(int fd);          // each system's own
  void FailWith(std::string reason);  // mutex_ held
  bool WriteLocked(std::string_view text, std::size_t* written);  // mutex_ held; each system's

  const int fd_;
  const bool isPipe_;
  mutable std::mutex mutex_;
  std::string line_;     // guarded by mutex_; the line being written, kept to reuse its buffer
  bool failed_ = false;  // guarded by mutex_
  std::string error_;    // guarded by mutex_
};

}  // namespace vyr::tools
