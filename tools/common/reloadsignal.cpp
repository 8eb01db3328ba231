// ReloadSignal: SIGHUP into a pipe, on POSIX; on Windows only the wait for a stop.
#include "reloadsignal.h"

#if !defined(_WIN32)
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>
#endif

#include <atomic>
#include <cerrno>
#include <system_error>

namespace vyr::tools {

#if defined(_WIN32)
ReloadSignal::ReloadSignal() = default;
ReloadSignal::~ReloadSignal() = default;
void ReloadSignal::Raise() {}
bool ReloadSignal::Take() { return false; }
ReloadSignal::Woken ReloadSignal::Wait(const StopSignal& stop,
                                       std::chrono::milliseconds timeout) const {
  // No reload can be raised here, so Woken::Reload is not returned.
  return stop.WaitFor(timeout) ? Woken::Stop : Woken::Timeout;
}
void ReloadSignal::Install(ReloadSignal&) {}
#else
namespace {

std::atomic<ReloadSignal*> installed{nullptr};

// Runs as a signal handler, so it does no more than an atomic load and Raise's write to the pipe.
void OnHangUp(int) {
  if (ReloadSignal* signal = installed.load()) signal->Raise();
}

}  // namespace

ReloadSignal::ReloadSignal() {
  // Non-blocking on both ends: Raise must not block inside the handler, and Take reads until the
  // pipe is empty.
  if (pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) {
    throw std::system_error(errno, std::generic_category(), "pipe2");
  }
}

ReloadSignal::~ReloadSignal() {
  ReloadSignal* self = this;
  // Clears the pointer before the pipe is closed, and only if it names this object; another one
  // installed since stays. `self` is a copy because a failed exchange overwrites it.
  installed.compare_exchange_strong(self, nullptr);
  close(fds_[0]);
  close(fds_[1]);
}

void ReloadSignal::Raise() {
  // The handler may interrupt code that is about to read errno, so the old value is put back.
  const int saved = errno;
  const char byte = 1;
  [[maybe_unused]] const auto n = write(fds_[1], &byte, 1);  // a full pipe is raised already
  errno = saved;
}

bool ReloadSignal::Take() {
  // Signals that pile up count once: three bytes in the pipe give a single true.
  bool raised = false;
  char buffer[64];
  while (read(fds_[0], buffer, sizeof buffer) > 0) raised = true;
  return raised;
}

ReloadSignal::Woken ReloadSignal::Wait(const StopSignal& stop,
                                       std::chrono::milliseconds timeout) const {
  pollfd fds[2] = {{stop.Fd(), POLLIN, 0}, {fds_[0], POLLIN, 0}};
  const int n = poll(fds, 2, static_cast<int>(timeout.count()));
  // A stop wins over a reload when both are raised. Wait leaves the byte in the pipe, so Take must
  // follow a Reload or the next Wait returns at once. SA_RESTART does not resume poll: if the
  // signal interrupts it, Wait returns Timeout early and the next call sees the byte.
  if (stop.IsRaised() || (n > 0 && fds[0].revents != 0)) return Woken::Stop;
  if (n > 0 && fds[1].revents != 0) return Woken::Reload;
  return Woken::Timeout;
}

void ReloadSignal::Install(ReloadSignal& signal) {
  // Stored before the handler is set, so the first SIGHUP already finds its target.
  installed.store(&signal);
  struct sigaction action {};
  action.sa_handler = OnHangUp;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGHUP, &action, nullptr);
}
#endif

}  // namespace vyr::tools
