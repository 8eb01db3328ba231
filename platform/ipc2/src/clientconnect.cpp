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
#include "handshake.h"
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

  std::unique_ptr<Stream> stream = MakeSocketStream(socket.Release());
  Hello hello;
  std::string missing;
  const std::string why =
      ReceiveHello(*stream, deadline, expectedChecksum, moduleNames, hello, missing);
  if (!why.empty()) return fail(why);
  if (!missing.empty()) {
    VYR_IPC_REPORT(kFunction, "Service \"%s\" at %s does not serve the modules %s",
                   serviceName.c_str(), path.path.c_str(), missing.c_str());
  }

  std::shared_ptr<Connection> connection = Connection::MakeConnected(
      Connection::Side::Client, std::move(stream), peer, settings,
      std::move(hello.modules),
      std::move(receiver), description);
  connection->Start();
  return connection;
}

}  // namespace vyr::proglibs::ipc2
