// StopSignal: the request to stop a program, raised by its SIGINT, SIGTERM or SIGHUP handler and
// seen by every thread that waits on it, also by one that waits for input (through Fd in a poll).
// SIGHUP stops as SIGTERM does: the terminal or the session that ran the program is gone.
//
// Raise writes one byte into a pipe and is async-signal-safe; the pipe is never drained, so it
// stays readable once raised. On Windows a console control event (Ctrl-C, Ctrl-Break, the
// console closing) raises it instead of a signal, and so does the stop request of another
// process of the same user: the signal is the manual-reset event Local\vyr-stop-<pid>, which
// that process sets (named objects of a session admit their creator's user only). Event() is
// signalled once raised. Threading: any thread; Raise also from a signal handler.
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
  bool IsRaised() const;
  // Waits until raised or `timeout` passed; true when raised.
  bool WaitFor(std::chrono::milliseconds timeout) const;
#if defined(_WIN32)
  // Signalled once raised: a HANDLE to wait on.
  void* Event() const { return event_; }
#else
  // Readable once raised.
  int Fd() const { return fds_[0]; }
#endif

  // Makes SIGINT, SIGTERM and SIGHUP raise `signal`, and ignores SIGPIPE: a write to a closed
  // pipe fails with EPIPE, which the program checks, instead of killing it. On Windows: the
  // console's control events and the stop request raise it.
  static void InstallHandlers(StopSignal& signal);

 private:
#if defined(_WIN32)
  void* event_ = nullptr;
#else
  int fds_[2] = {-1, -1};
#endif
  mutable std::atomic<bool> raised_{false};
};

}  // namespace vyr::tools
