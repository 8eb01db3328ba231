#include "stopsignal.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <system_error>

namespace vyr::tools {
namespace {

// The signal that the handlers raise; cleared before that signal is destroyed.
std::atomic<StopSignal*> installed{nullptr};

void OnSignal(int) {
  if (StopSignal* signal = installed.load()) signal->Raise();
}

}  // namespace

StopSignal::StopSignal() {
  if (pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) {
    throw std::system_error(errno, std::generic_category(), "pipe2");
  }
}

StopSignal::~StopSignal() {
  StopSignal* self = this;
  installed.compare_exchange_strong(self, nullptr);
  close(fds_[0]);
  close(fds_[1]);
}

bool StopSignal::IsRaised() const { return raised_.load(); }

void StopSignal::Raise() {
  raised_.store(true);
  const char byte = 1;
  // Full pipe: it is readable already, which is all that counts.
  [[maybe_unused]] const auto written = write(fds_[1], &byte, 1);
}

bool StopSignal::WaitFor(std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (IsRaised()) return true;
    // Rounded up: the part of a millisecond left is waited for too, so that a short wait is
    // never no wait at all (a paced loop would spin on it).
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
            .count();
    if (left <= 0) return IsRaised();
    pollfd fd{fds_[0], POLLIN, 0};
    poll(&fd, 1, static_cast<int>(left));
  }
}

void StopSignal::InstallHandlers(StopSignal& signal) {
  installed.store(&signal);
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGHUP, &action, nullptr);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGPIPE, &ignore, nullptr);
}

}  // namespace vyr::tools
