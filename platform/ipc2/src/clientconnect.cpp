// Opening a client connection.
#include "clientconnect.h"

#include <sys/socket.h>
#include <sys/stat.h>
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
#include "vyr/proglibs/ipc2/settings.h"

namespace vyr::proglibs::ipc2 {

namespace {

constexpr const char* kFunction = "vyr::proglibs::ipc2::Connector::ConnectImpl";
using Clock = std::chrono::steady_clock;

// Owns the descriptor until Release, so that each early return of ConnectToService closes the
// socket. It cannot be copied, as two owners would close the same number twice.
class SocketGuard {
 public:
  explicit SocketGuard(int fd) : fd_(fd) {}
  ~SocketGuard() {
    if (fd_ >= 0) ::close(fd_);
  }
  int Get() const { return fd_; }
  // Leaves -1 behind, which the destructor skips.
  int Release() { return std::exchange(fd_, -1); }
  SocketGuard(const SocketGuard&) = delete;
  SocketGuard& operator=(const SocketGuard&) = delete;

 private:
  int fd_;
};

std::string NoService(const std::string& why) { return "no service is published there (" + why + ")"; }

// Why connect failed, in the words of the user who reads the report.
std::string ConnectError(int error, const std::string& path) {
  // Everything before the last slash: "/a/b/name" gives "/a/b".
  const std::string dir = path.substr(0, path.rfind('/'));
  struct stat st {};
  switch (error) {
    case ENOENT:
      // connect gives ENOENT both for a missing directory and for a missing socket file; stat
      // tells the two apart for the report.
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
std::string ConnectBefore(int fd, const sockaddr_un& address, Clock::time_point deadline,
                          std::chrono::milliseconds timeout, const std::string& path) {
  std::string why;
  for (;;) {
    // Worked out anew in each round, so that interrupted tries do not stretch the whole wait past
    // the deadline.
    const auto left =
        std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now()).count();
    // This also keeps a zero limit from reaching setsockopt below, where zero means no timeout and
    // connect could wait for good.
    if (left <= 0) {
      why = "the service is busy: its queue of waiting connections stayed full for " +
            ConnectTimeoutText(timeout);
      break;
    }
    timeval limit{};
    // Splits microseconds into the two fields: 2500000 left gives 2 s and 500000 us.
    limit.tv_sec = static_cast<time_t>(left / 1000000);
    limit.tv_usec = static_cast<suseconds_t>(left % 1000000);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) break;
    // EAGAIN is what a Unix socket's connect gives when the send timeout ran out with the queue
    // still full. The next round then finds no time left and names the service as busy.
    if (errno == EINTR || errno == EAGAIN) continue;  // the loop ends at the deadline
    // An earlier try had already connected the socket, so this counts as success and `why` stays
    // empty.
    if (errno == EISCONN) break;
    why = ConnectError(errno, path);
    break;
  }
  // A zero timeval removes the limit again. The option stays with the socket, so without this the
  // last, perhaps tiny, limit would apply to later blocking writes too.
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
  // The common way out for failures: it writes one report and returns an unconnected Connection,
  // so that a failed connect does not need an exception.
  const auto fail = [&](const std::string& why) {
    VYR_IPC_REPORT(kFunction, "Cannot connect to service \"%s\" at %s: %s", serviceName.c_str(),
                   path.path.empty() ? "(no path)" : path.path.c_str(), why.c_str());
    return Connection::MakeUnconnected(Connection::Side::Client, description);
  };
  if (!path.error.empty()) return fail(path.error);

  const Settings settings = Settings::Read();
  // One deadline covers both connecting and the handshake: with a timeout of 5000 ms, a connect
  // that took 3000 ms leaves 2000 ms for ReceiveHello.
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
  // A negative uid means the credentials could not be read. It is tested before the user check so
  // that the report gives this reason and not a wrong uid.
  if (peer.uid < 0) {
    return fail(std::string("cannot tell which user runs the service: ") + std::strerror(errno));
  }
  if (!IsServiceTrusted(peer, settings)) {
    return fail("the service runs as uid " + std::to_string(peer.uid) +
                ", not as this user, root or a user of " + settings::kServiceUids +
                "; it is not trusted");
  }

  // Ownership of the descriptor passes to the stream here; from now on the guard closes nothing.
  std::unique_ptr<Stream> stream = MakeSocketStream(socket.Release());
  // Put together beforehand because a service closes a refused client without reading anything
  // from it, so the explanation has to come from this side. It names the effective ids, the ones
  // this process acts under.
  const std::string refusal =
      "the service refused this user (uid " + std::to_string(::geteuid()) + ", gid " +
      std::to_string(::getegid()) + "): it admits only its own user and those of its " +
      settings::kAllowUids + " and " + settings::kAllowGids;
  Hello hello;
  std::string missing;
  const std::string why = ReceiveHello(*stream, deadline, settings.connectTimeout, refusal,
                                       expectedChecksum, moduleNames, hello, missing);
  // `why` ends the attempt, while `missing` is only reported below: a service that lacks some of
  // the modules is still connected to.
  if (!why.empty()) return fail(why);
  if (!missing.empty()) {
    VYR_IPC_REPORT(kFunction, "Service \"%s\" at %s does not serve the modules %s",
                   serviceName.c_str(), path.path.c_str(), missing.c_str());
  }

  // Only hello.modules is moved from, so hello.capabilities can still be read afterwards.
  std::shared_ptr<Connection> connection = Connection::MakeConnected(
      Connection::Side::Client, std::move(stream), peer, settings, std::move(hello.modules),
      std::move(receiver), description);
  // The capabilities are set before Start, so that nothing Start sets going can run ahead of them.
  connection->AgreeCapabilities(hello.capabilities);
  connection->Start();
  return connection;
}

}  // namespace vyr::proglibs::ipc2
