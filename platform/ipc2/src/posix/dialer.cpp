// Dialing a service on POSIX systems: its socket in the runtime directory, connected before a
// deadline.
#include "transport/dialer.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "handshake.h"
#include "posix/runtimedir.h"
#include "posix/socketstream.h"

namespace vyr::proglibs::ipc2 {

namespace {

class SocketGuard {
 public:
  explicit SocketGuard(int fd) : fd_(fd) {}
  ~SocketGuard() {
    if (fd_ >= 0) ::close(fd_);
  }
  int Get() const { return fd_; }
  int Release() { return std::exchange(fd_, -1); }
  SocketGuard(const SocketGuard&) = delete;
  SocketGuard& operator=(const SocketGuard&) = delete;

 private:
  int fd_;
};

std::string NoService(const std::string& why) { return "no service is published there (" + why + ")"; }

// Why connect failed, in the words of the user who reads the report.
std::string ConnectError(int error, const std::string& path) {
  const std::string dir = path.substr(0, path.rfind('/'));
  struct stat st {};
  switch (error) {
    case ENOENT:
      if (::stat(dir.c_str(), &st) != 0) return NoService("the directory " + dir + " does not exist");
      return NoService("no socket");
    case ENOTDIR:
      return NoService(dir + " is not a directory");
    case ECONNREFUSED:
      return NoService("a stale socket: nobody listens on it");
    case EACCES:
    case EPERM:
      return "the socket cannot be reached by this user: permission denied (the service admits "
             "no other users, or its directory does not let them through)";
    default:
      return std::strerror(error);
  }
}

// Connects the blocking socket `fd` to `address` before `deadline`. A service whose queue of
// waiting connections is full makes connect wait, woken as soon as the service takes one, for
// as long as the send timeout lets it; empty when connected, else why not.
std::string ConnectBefore(int fd, const sockaddr_un& address, TimePoint deadline,
                          std::chrono::milliseconds timeout, const std::string& path) {
  std::string why;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      why = "the service is busy: its queue of waiting connections stayed full for " +
            ConnectTimeoutText(timeout);
      break;
    }
    timeval limit{};
    limit.tv_sec = static_cast<time_t>(left / 1000000);
    limit.tv_usec = static_cast<suseconds_t>(left % 1000000);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) break;
    if (errno == EINTR || errno == EAGAIN) continue;  // the loop ends at the deadline
    if (errno == EISCONN) break;
    why = ConnectError(errno, path);
    break;
  }
  const timeval none{};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &none, sizeof none);
  return why;
}

}  // namespace

Dialed Dial(const std::string& serviceName, TimePoint deadline,
            std::chrono::milliseconds connectTimeout) {
  Dialed dialed;
  const PathResult path = SocketPathOf(serviceName);
  dialed.address = path.path;
  dialed.where = path.path.empty() ? "(no path)" : path.path;
  if (!path.error.empty()) {
    dialed.error = path.error;
    return dialed;
  }
  SocketGuard socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (socket.Get() < 0) {
    dialed.error = std::string("cannot make a socket: ") + std::strerror(errno);
    return dialed;
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.path.c_str(), path.path.size() + 1);  // length checked
  dialed.error = ConnectBefore(socket.Get(), address, deadline, connectTimeout, path.path);
  if (dialed.error.empty()) dialed.stream = MakeSocketStream(socket.Release());
  return dialed;
}

}  // namespace vyr::proglibs::ipc2
