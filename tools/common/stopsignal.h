// StopSignal: the request to stop a program, raised by its SIGINT, SIGTERM or SIGHUP handler and
// seen by every thread that waits on it, also by one that waits for input (through Fd in a poll).
// SIGHUP stops as SIGTERM does: the terminal or the session that ran the program is gone.
//
// Raise writes one byte into a pipe and is async-signal-safe; the pipe is never drained, so it
// stays readable once raised. Threading: any thread; Raise also from a signal handler.
// Lifetime: one per program, made before the handlers are installed.
#pragma once

#include <atomic>
#include <chrono>

namespace vyr::tools {

class StopSignal {
 public:
  StopSignal();
  ~StopSignal();
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;

  void Raise();
  bool IsRaised() const { return raised_.load(); }
  // Waits until raised or `timeout` passed; true when raised.
  bool WaitFor(std::chrono::milliseconds timeout) const;
  // Readable once raised.
  int Fd() const { return fds_[0]; }

  // Makes SIGINT, SIGTERM and SIGHUP raise `signal`, and ignores SIGPIPE: a write to a closed
  // pipe fails with EPIPE, which the program checks, instead of killing it.
  static void InstallHandlers(StopSignal& signal);

 private:
  int fds_[2] = {-1, -1};
  std::atomic<bool> raised_{false};
};

}  // namespace vyr::tools
