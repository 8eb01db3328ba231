// Opening a client connection.
#include "clientconnect.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "connection.h"
#include "frame.h"
#include "peercheck.h"
#include "posix/socketstream.h"
#include "report.h"
#include "runtimedir.h"
#include "settings.h"
#include "vyr/proglibs/ipc2/bytestream.h"
#include "vyr/proglibs/ipc2/errors.h"
#include "vyr/proglibs/ipc2/settings.h"

namespace vyr::proglibs::ipc2 {

namespace {

constexpr const char* kFunction = "vyr::proglibs::ipc2::Connector::ConnectImpl";
// A Hello is a checksum and a few module names; anything larger is not a server of ours.
constexpr std::size_t kMaxHelloBytes = 64 * 1024;

using Clock = std::chrono::steady_clock;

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

enum class ReadOutcome { Done, TimedOut, Closed, Failed };

// Reads exactly `size` bytes before `deadline`; with `why` set when it Failed.
ReadOutcome ReadExactly(int fd, std::uint8_t* at, std::size_t size, Clock::time_point deadline,
                        std::string& why) {
  while (size > 0) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left > 0 ? left : 0));
    if (ready == 0) return ReadOutcome::TimedOut;
    if (ready < 0) {
      if (errno == EINTR) continue;
      why = std::string("poll failed: ") + std::strerror(errno);
      return ReadOutcome::Failed;
    }
    const ssize_t n = ::recv(fd, at, size, 0);
    if (n > 0) {
      at += n;
      size -= static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && errno != ECONNRESET) {
      why = std::string("recv failed: ") + std::strerror(errno);
      return ReadOutcome::Failed;
    } else {
      return ReadOutcome::Closed;
    }
  }
  return ReadOutcome::Done;
}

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

std::string Milliseconds(std::chrono::milliseconds ms) {
  return std::to_string(ms.count()) + " ms (" + settings::kConnectTimeoutMs + ")";
}

// Connects the blocking socket `fd` to `address` before `deadline`. A service whose queue of
// waiting connections is full makes connect wait, woken as soon as the service takes one, for
// as long as the send timeout lets it; empty when connected, else why not.
std::string ConnectBefore(int fd, const sockaddr_un& address, Clock::time_point deadline,
                          std::chrono::milliseconds timeout, const std::string& path) {
  std::string why;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      why = "the service is busy: its queue of waiting connections stayed full for " +
            Milliseconds(timeout);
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

std::shared_ptr<Connection> ConnectToService(const std::string& serviceName,
                                             const std::string& expectedChecksum,
                                             const std::vector<std::string>& moduleNames,
                                             std::weak_ptr<IReceiver> receiver) {
  const PathResult path = SocketPathOf(serviceName);
  const std::string description =
      "service \"" + serviceName + "\" at " + (path.path.empty() ? "(no path)" : path.path);
  const auto fail = [&](const std::string& why) {
    VYR_IPC_REPORT(kFunction, "Cannot connect to service \"%s\" at %s: %s", serviceName.c_str(),
                   path.path.empty() ? "(no path)" : path.path.c_str(), why.c_str());
    return Connection::MakeUnconnected(Connection::Side::Client, description);
  };
  if (!path.error.empty()) return fail(path.error);

  const Settings settings = Settings::Read();
  const Clock::time_point deadline = Clock::now() + settings.connectTimeout;
  SocketGuard socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (socket.Get() < 0) return fail(std::string("socket failed: ") + std::strerror(errno));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.path.c_str(), path.path.size() + 1);
  const std::string notConnected =
      ConnectBefore(socket.Get(), address, deadline, settings.connectTimeout, path.path);
  if (!notConnected.empty()) return fail(notConnected);

  // Who listens is checked before anything is sent: a socket that another user put there is
  // not our service.
  const PeerCredentials peer = ReadPeerCredentials(socket.Get());
  if (peer.uid < 0) {
    return fail(std::string("cannot tell which user runs the service: ") + std::strerror(errno));
  }
  if (!IsServiceTrusted(peer, settings)) {
    return fail("the service runs as uid " + std::to_string(peer.uid) +
                ", not as this user, root or a user of " + settings::kServiceUids +
                "; it is not trusted");
  }

  std::uint8_t headerBytes[kFrameHeaderSize];
  std::string why;
  switch (ReadExactly(socket.Get(), headerBytes, sizeof headerBytes, deadline, why)) {
    case ReadOutcome::Done:
      break;
    case ReadOutcome::TimedOut:
      // A service sends its Hello as soon as it takes a connection.
      return fail("the service is busy: it did not take the connection within " +
                  Milliseconds(settings.connectTimeout));
    case ReadOutcome::Closed:
      return fail("the service closed the connection before its handshake (it may be stopping)");
    case ReadOutcome::Failed:
      return fail(why);
  }
  const DecodedHeader decoded = DecodeFrameHeader(headerBytes, kMaxHelloBytes);
  if (!decoded.error.empty()) return fail("bad handshake: " + decoded.error);
  if (decoded.header.kind == FrameKind::Error && decoded.header.length == 0) {
    return fail("the service refused this user (uid " + std::to_string(::geteuid()) + ", gid " +
                std::to_string(::getegid()) + "): it admits only its own user and those of its " +
                settings::kAllowUids + " and " + settings::kAllowGids);
  }
  if (decoded.header.kind != FrameKind::Hello) return fail("bad handshake: not a Hello frame");
  ByteStream payload(decoded.header.length);
  switch (ReadExactly(socket.Get(), payload.Extend(decoded.header.length), decoded.header.length,
                      deadline, why)) {
    case ReadOutcome::Done:
      break;
    case ReadOutcome::TimedOut:
      return fail("the service did not complete its handshake within " +
                  Milliseconds(settings.connectTimeout));
    case ReadOutcome::Closed:
      return fail("the service closed the connection during its handshake");
    case ReadOutcome::Failed:
      return fail(why);
  }
  Hello hello;
  try {
    hello = DecodeHello(payload);
  } catch (const DecodeError& e) {
    return fail(std::string("bad handshake: ") + e.what());
  }
  if (hello.version != kProtocolVersion) {
    return fail("the server speaks runtime protocol " + std::to_string(hello.version) +
                ", not " + std::to_string(kProtocolVersion));
  }
  if (!expectedChecksum.empty() && expectedChecksum != hello.checksum) {
    return fail("protocol checksum " + hello.checksum + " differs from the expected " +
                expectedChecksum);
  }
  std::string missing;
  for (const std::string& name : moduleNames) {
    if (hello.modules.count(name) == 0) missing += (missing.empty() ? "" : ", ") + name;
  }
  if (!missing.empty()) {
    VYR_IPC_REPORT(kFunction, "Service \"%s\" at %s does not serve the modules %s",
                   serviceName.c_str(), path.path.c_str(), missing.c_str());
  }

  std::shared_ptr<Connection> connection = Connection::MakeConnected(
      Connection::Side::Client, MakeSocketStream(socket.Release()), peer, settings,
      std::move(hello.modules),
      std::move(receiver), description);
  connection->Start();
  return connection;
}

}  // namespace vyr::proglibs::ipc2
