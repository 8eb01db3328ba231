// Opening a client connection.
#include "clientconnect.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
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

// Reads exactly `size` bytes before `deadline`; false with `why` set otherwise.
bool ReadExactly(int fd, std::uint8_t* at, std::size_t size, Clock::time_point deadline,
                 std::string& why) {
  while (size > 0) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left > 0 ? left : 0));
    if (ready == 0) {
      why = "the server did not complete the handshake in time";
      return false;
    }
    if (ready < 0) {
      if (errno == EINTR) continue;
      why = std::string("poll failed: ") + std::strerror(errno);
      return false;
    }
    const ssize_t n = ::recv(fd, at, size, 0);
    if (n > 0) {
      at += n;
      size -= static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      why = "the server closed the connection during the handshake";
      return false;
    }
  }
  return true;
}

std::string ConnectError(int error) {
  switch (error) {
    case ENOENT:
      return "no server publishes it (no socket)";
    case ECONNREFUSED:
      return "no server listens on its socket (stale socket)";
    case EACCES:
      return "permission denied";
    default:
      return std::strerror(error);
  }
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
  SocketGuard socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (socket.Get() < 0) return fail(std::string("socket failed: ") + std::strerror(errno));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.path.c_str(), path.path.size() + 1);
  if (::connect(socket.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    if (errno != EINPROGRESS && errno != EAGAIN) return fail(ConnectError(errno));
    // The server's backlog is full: wait for room until the connect timeout.
    pollfd p{socket.Get(), POLLOUT, 0};
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (::poll(&p, 1, static_cast<int>(left > 0 ? left : 0)) <= 0) {
      return fail("the server did not accept in time");
    }
    int error = 0;
    socklen_t length = sizeof error;
    ::getsockopt(socket.Get(), SOL_SOCKET, SO_ERROR, &error, &length);
    if (error != 0) return fail(ConnectError(error));
  }
  const int flags = ::fcntl(socket.Get(), F_GETFL);
  ::fcntl(socket.Get(), F_SETFL, flags & ~O_NONBLOCK);

  const PeerCredentials peer = ReadPeerCredentials(socket.Get());
  if (!IsPeerAllowed(peer, settings)) {
    return fail("the server runs as uid " + std::to_string(peer.uid) +
                ", which is not an allowed user");
  }

  std::uint8_t headerBytes[kFrameHeaderSize];
  std::string why;
  if (!ReadExactly(socket.Get(), headerBytes, sizeof headerBytes, deadline, why)) return fail(why);
  const DecodedHeader decoded = DecodeFrameHeader(headerBytes, kMaxHelloBytes);
  if (!decoded.error.empty()) return fail("bad handshake: " + decoded.error);
  if (decoded.header.kind != FrameKind::Hello) return fail("bad handshake: not a Hello frame");
  ByteStream payload(decoded.header.length);
  if (!ReadExactly(socket.Get(), payload.Extend(decoded.header.length), decoded.header.length,
                   deadline, why)) {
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
