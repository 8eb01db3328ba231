// Readiness: how a service tells whoever started it that it is ready (published), so that a
// script, a test or systemd waits for that instead of polling for the socket.
//
// Two channels, each used when given:
//   - a descriptor (zorvane-logd --ready-fd N): "READY=1\n" is written to it once, then it is
//     closed. A reader that sees end of input without that line knows the service failed.
//   - systemd's notify socket ($NOTIFY_SOCKET, for units of Type=notify, through sd_notify;
//     notify.h): "READY=1" and, when the service begins to stop, "STOPPING=1".
// Failures to tell are returned as text for the program's log; they never end the program.
//
// Threading: one thread (the program's main). Ownership: Readiness owns the descriptor from
// its construction and closes it once it has told, or when it ends. Writing to a reader that
// is gone fails with EPIPE only when SIGPIPE is ignored, as StopSignal::InstallHandlers does.
#pragma once

#include <string>

namespace vyr::tools {

// Empty when `fd` may be given to Readiness: open and writable; else why not.
std::string CheckReadyFd(int fd);

class Readiness {
 public:
  // `readyFd`: -1 for none (else checked with CheckReadyFd first). The notify socket is told
  // when the environment names one.
  explicit Readiness(int readyFd);
  ~Readiness();
  Readiness(const Readiness&) = delete;
  Readiness& operator=(const Readiness&) = delete;

  // Tells both channels that the service is ready; the first time only. Returns what failed.
  std::string Ready();
  // Tells the notify socket that the service stops. Returns what failed.
  std::string Stopping();

 private:
  int readyFd_;
  bool told_ = false;
};

}  // namespace vyr::tools
