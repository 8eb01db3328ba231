// Notify: libsystemd's sd_notify on Linux; nothing to tell on Windows.
#include "notify.h"

#if !defined(_WIN32)
#include <systemd/sd-daemon.h>
#include <time.h>
#endif

#include <cstdlib>
#include <cstdint>
#include <cstring>

namespace vyr::tools {

bool NotifySocketGiven() {
  const char* socket = std::getenv("NOTIFY_SOCKET");
  // A variable that is set but empty counts as not given.
  return socket != nullptr && *socket != '\0';
}

#if defined(_WIN32)
std::string Notify(const std::string&) { return ""; }

std::optional<std::chrono::microseconds> WatchdogInterval() { return std::nullopt; }

std::string MonotonicUsecLine() { return ""; }
#else
std::string Notify(const std::string& state) {
  const char* socket = std::getenv("NOTIFY_SOCKET");
  if (socket == nullptr) return "";
  // The 0 keeps $NOTIFY_SOCKET in the environment, so later calls still find it. Failures come
  // back as a negative errno, hence strerror(-result).
  const int result = sd_notify(0, state.c_str());
  if (result >= 0) return "";
  // Only the first line goes into the message: "RELOADING=1\nMONOTONIC_USEC=5" is reported as
  // "RELOADING=1".
  std::string first = state.substr(0, state.find('\n'));
  return "cannot tell the notify socket \"" + std::string(socket) + "\" " + first + ": " +
         std::strerror(-result);
}

std::optional<std::chrono::microseconds> WatchdogInterval() {
  std::uint64_t usec = 0;
  // A negative result (an error) is treated like 0 (no watchdog). The 0 argument again leaves the
  // environment as it is.
  if (sd_watchdog_enabled(0, &usec) <= 0 || usec == 0) return std::nullopt;
  return std::chrono::microseconds(static_cast<std::chrono::microseconds::rep>(usec));
}

std::string MonotonicUsecLine() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  // 12 s and 345678901 ns give 12345678; the division drops the rest below a microsecond.
  const long long usec = static_cast<long long>(now.tv_sec) * 1000000LL + now.tv_nsec / 1000;
  return "MONOTONIC_USEC=" + std::to_string(usec);
}
#endif

}  // namespace vyr::tools
