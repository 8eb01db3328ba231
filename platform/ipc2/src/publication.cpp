// Publishing a service: listening, accepting, the root stub and the Hello.
#include "publication.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <thread>

#include "connection.h"
#include "frame.h"
#include "handshake.h"
#include "peercheck.h"
#include "posix/socketstream.h"
#include "report.h"
#include "runtimedir.h"
#include "settings.h"
#include "vyr/proglibs/ipc2/bytestream.h"

namespace vyr::proglibs::ipc2 {

namespace {

constexpr const char* kAcceptFunction = "vyr::proglibs::ipc2::Connector::RegisterServerImpl";

sockaddr_un AddressOf(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);  // length checked by SocketPathOf
  return address;
}

// True when a server accepts connections on `path`.
bool IsLive(const std::string& path) {
  const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (probe < 0) return false;
  const sockaddr_un address = AddressOf(path);
  const bool live =
      ::connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(probe);
  return live;
}

}  // namespace

std::shared_ptr<Publication> Publication::Start(Config config,
                                                std::shared_ptr<ServerConnections> connections,
                                                std::string& error) {
  const PathResult path = SocketPathOf(config.serviceName);
  if (!path.error.empty()) {
    error = path.error;
    return nullptr;
  }
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = std::string("socket failed: ") + std::strerror(errno);
    return nullptr;
  }
  const sockaddr_un address = AddressOf(path.path);
  const auto bind = [&] {
    return ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  };
  if (!bind()) {
    const int bindError = errno;
    struct stat st {};
    if (bindError != EADDRINUSE) {
      error = "cannot bind " + path.path + ": " + std::strerror(bindError);
    } else if (::lstat(path.path.c_str(), &st) == 0 && !S_ISSOCK(st.st_mode)) {
      error = path.path + " exists and is not a socket; it is left alone";
    } else if (IsLive(path.path)) {
      error = "a live server already publishes it at " + path.path;
    } else if (::unlink(path.path.c_str()) != 0 && errno != ENOENT) {
      error = "cannot remove the stale socket " + path.path + ": " + std::strerror(errno);
    } else if (!bind()) {
      error = "cannot bind " + path.path + ": " + std::strerror(errno);
    }
    if (!error.empty()) {
      ::close(fd);
      return nullptr;
    }
  }
  if (::listen(fd, SOMAXCONN) != 0) {
    error = std::string("listen failed: ") + std::strerror(errno);
    ::close(fd);
    ::unlink(path.path.c_str());
    return nullptr;
  }
  std::shared_ptr<Publication> publication(
      new Publication(std::move(config), std::move(connections), fd, path.path));
  struct stat st {};
  if (::stat(path.path.c_str(), &st) == 0) {
    publication->device_ = st.st_dev;
    publication->inode_ = st.st_ino;
  }
  try {
    std::thread([publication] { publication->AcceptLoop(); }).detach();
  } catch (const std::exception& e) {
    error = std::string("cannot start the accepting thread: ") + e.what();
    publication->Stop();
    return nullptr;
  }
  return publication;
}

Publication::Publication(Config config, std::shared_ptr<ServerConnections> connections, int fd,
                         std::string path)
    : config_(std::move(config)),
      connections_(std::move(connections)),
      fd_(fd),
      path_(std::move(path)) {}

Publication::~Publication() { ::close(fd_); }

void Publication::Stop() {
  std::lock_guard lock(mutex_);
  if (stopped_) return;
  stopped_ = true;
  ::shutdown(fd_, SHUT_RDWR);  // wakes the accepting thread
  struct stat st {};
  if (::lstat(path_.c_str(), &st) == 0 && st.st_dev == device_ && st.st_ino == inode_) {
    ::unlink(path_.c_str());
  }
}

void Publication::AcceptLoop() {
  for (;;) {
    const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      Accept(fd);
      continue;
    }
    {
      std::lock_guard lock(mutex_);
      if (stopped_) return;
    }
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
      VYR_IPC_REPORT(kAcceptFunction, "Service \"%s\" cannot accept a connection now: %s",
                     config_.serviceName.c_str(), std::strerror(errno));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));  // let resources free up
      continue;
    }
    VYR_IPC_REPORT(kAcceptFunction, "Service \"%s\" stops accepting: %s",
                   config_.serviceName.c_str(), std::strerror(errno));
    return;
  }
}

void Publication::Accept(int fd) {
  const Settings settings = Settings::Read();
  const PeerCredentials peer = ReadPeerCredentials(fd);
  if (!IsPeerAllowed(peer, settings)) {
    // Closed before anything of the peer is read.
    VYR_IPC_REPORT(kAcceptFunction,
                   "Service \"%s\" refused a connection from pid %lld, uid %lld, gid %lld: not an "
                   "allowed user or group",
                   config_.serviceName.c_str(), static_cast<long long>(peer.pid),
                   static_cast<long long>(peer.uid), static_cast<long long>(peer.gid));
    ::close(fd);
    return;
  }
  std::shared_ptr<Connection> connection;
  {
    std::lock_guard lock(mutex_);
    if (stopped_) {
      ::close(fd);
      return;
    }
    connection = AdmitConnection(config_, *connections_, MakeSocketStream(fd), peer, settings);
    if (!connection) return;
  }
  if (std::shared_ptr<Connector> connector = config_.connector.lock()) {
    connector->ClientConnected(Ipc::DataConnection{connection, peer});
  }
}

}  // namespace vyr::proglibs::ipc2
