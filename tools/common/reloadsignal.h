// ReloadSignal: the request to read the settings again, raised by SIGHUP (as system services
// take it: `systemctl reload`, `kill -HUP`), and a wait for it or for the stop request.
//
// Install makes SIGHUP raise it instead of stopping the program (it replaces the handler that
// StopSignal::InstallHandlers set for SIGHUP). Raise writes one byte into a pipe and is
// async-signal-safe; Take drains the pipe. Windows has no SIGHUP: nothing raises it there.
//
// Threading: Raise from a signal handler or any thread; Take and Wait from one thread (the
// program's main). Lifetime: one per program, made before Install, outliving the handler's use.
#pragma once

#include <chrono>

#include "stopsignal.h"

namespace vyr::tools {

class ReloadSignal {
 public:
  ReloadSignal();
  ~ReloadSignal();
  ReloadSignal(const ReloadSignal&) = delete;
  ReloadSignal& operator=(const ReloadSignal&) = delete;

  void Raise();
  // True when raised since the last Take; clears it.
  bool Take();

  enum class Woken { Timeout, Stop, Reload };
  // Waits until `stop` is raised, this is raised, or `timeout` passed; a stop wins.
  Woken Wait(const StopSignal& stop, std::chrono::milliseconds timeout) const;
#if !defined(_WIN32)
  // Readable once raised, until Take: for a program that polls other descriptors as well.
  int Fd() const { return fds_[0]; }
#endif

  static void Install(ReloadSignal& signal);

 private:
  int fds_[2] = {-1, -1};
};

}  // namespace vyr::tools
