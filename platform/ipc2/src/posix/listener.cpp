// Publishing a service: listening, accepting, the root stub and the Hello.
#include "publication.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <thread>

#include "connection.h"
#include "frame.h"
#include "handshake.h"
#include "transport/identity.h"
#include "posix/socketstream.h"
#include "report.h"
#include "posix/runtimedir.h"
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

namespace {

// The lock file of a service's name, held for as long as it is published. flock locks belong
// to the open file, so two publishers in one process exclude each other too, and a publisher's
// lock ends with its process, however it ends.
class NameLock {
 public:
  // Takes the lock of `path`, or gives -1 with `error` set (`busy` when another holds it).
  static int Take(const std::string& path, bool& busy, std::string& error) {
    busy = false;
    // A holder that stops removes the file after its lock ends for us; the file we locked must
    // still be the one under the name, else we try again with the new one.
    for (int attempt = 0; attempt < 8; ++attempt) {
      const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
      if (fd < 0) {
        error = "cannot open the lock file " + path + ": " + std::strerror(errno);
        return -1;
      }
      if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int lockError = errno;
        ::close(fd);
        busy = lockError == EWOULDBLOCK;
        error = busy ? "another service publishes it (it holds " + path + ")"
                     : "cannot lock " + path + ": " + std::strerror(lockError);
        return -1;
      }
      struct stat held {};
      struct stat named {};
      if (::fstat(fd, &held) == 0 && ::lstat(path.c_str(), &named) == 0 &&
          held.st_dev == named.st_dev && held.st_ino == named.st_ino) {
        return fd;
      }
      ::close(fd);
    }
    error = "the lock file " + path + " keeps changing";
    return -1;
  }
};

std::string DirectoryOf(const std::string& path) { return path.substr(0, path.rfind('/')); }
std::string NameOf(const std::string& path) { return path.substr(path.rfind('/') + 1); }

}  // namespace

std::shared_ptr<Publication> Publication::Start(Config config,
                                                std::shared_ptr<ServerConnections> connections,
                                                std::string& error) {
  const PathResult path = SocketPathOf(config.serviceName);
  if (!path.error.empty()) {
    error = path.error;
    return nullptr;
  }
  const Settings settings = Settings::Read();
  const bool othersAdmitted = !settings.allowUids.empty() || !settings.allowGids.empty();
  const std::string dir = DirectoryOf(path.path);
  error = PrepareServiceDirectory(dir, othersAdmitted);
  if (!error.empty()) return nullptr;

  // Publishing is atomic: the name's lock decides who publishes; the socket is made, given its
  // mode and listening under a name of its own, and only then renamed over the service's name.
  // So a client never finds a socket that does not accept yet, two services started together
  // cannot both publish, and a loser never touches the winner's socket.
  const std::string lockPath = dir + "/." + config.serviceName + ".lock";
  const std::string newPath = dir + "/." + config.serviceName + ".new";
  if (newPath.size() >= sizeof(sockaddr_un{}.sun_path)) {
    error = "socket path \"" + newPath + "\" is too long for a Unix socket";
    return nullptr;
  }
  bool busy = false;
  const int lockFd = NameLock::Take(lockPath, busy, error);
  if (lockFd < 0) {
    if (busy) error = "a live server already publishes it at " + path.path + " (" + error + ")";
    return nullptr;
  }
  const auto fail = [&](std::string why, int fd) {
    error = std::move(why);
    if (fd >= 0) ::close(fd);
    ::unlink(newPath.c_str());
    ::unlink(lockPath.c_str());  // while we hold it: a waiting publisher then checks anew
    ::close(lockFd);
    return nullptr;
  };
  struct stat st {};
  if (::lstat(path.path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return fail(path.path + " exists and is not a socket; it is left alone", -1);
    // A server that takes no lock (an older runtime) may still listen there.
    if (IsLive(path.path)) return fail("a live server already publishes it at " + path.path, -1);
  }
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(std::string("socket failed: ") + std::strerror(errno), -1);
  ::unlink(newPath.c_str());  // left by a publisher that died half way; the lock is ours
  const sockaddr_un address = AddressOf(newPath);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return fail("cannot bind " + newPath + ": " + std::strerror(errno), fd);
  }
  // The socket's mode lets in those that the peer check may admit, and no one else: with other
  // users admitted anyone may connect and the check alone decides (a refused peer is closed
  // before anything of it is read); else only our own user can reach it.
  const mode_t mode = othersAdmitted ? 0666 : 0600;
  if (::chmod(newPath.c_str(), mode) != 0) {
    return fail("cannot set the mode of " + newPath + ": " + std::strerror(errno), fd);
  }
  if (::listen(fd, SOMAXCONN) != 0) {
    return fail(std::string("listen failed: ") + std::strerror(errno), fd);
  }
  if (::lstat(newPath.c_str(), &st) != 0) {
    return fail("cannot inspect " + newPath + ": " + std::strerror(errno), fd);
  }
  if (::rename(newPath.c_str(), path.path.c_str()) != 0) {
    return fail("cannot publish " + newPath + " as " + NameOf(path.path) + ": " +
                    std::strerror(errno),
                fd);
  }
  std::shared_ptr<Publication> publication(new Publication(
      std::move(config), std::move(connections), fd, path.path, lockFd, lockPath));
  publication->device_ = st.st_dev;  // rename keeps the file: this is the socket we made
  publication->inode_ = st.st_ino;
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
                         std::string path, int lockFd, std::string lockPath)
    : config_(std::move(config)),
      connections_(std::move(connections)),
      fd_(fd),
      path_(std::move(path)),
      lockPath_(std::move(lockPath)),
      lockFd_(lockFd) {}

Publication::~Publication() {
  ::close(fd_);
  if (lockFd_ >= 0) ::close(lockFd_);
}

void Publication::Stop() {
  std::lock_guard lock(mutex_);
  if (stopped_) return;
  stopped_ = true;
  stopCv_.notify_all();
  ::shutdown(fd_, SHUT_RDWR);  // wakes the accepting thread
  // While the lock is held, nobody else has published under the name: the socket is ours.
  // The identity check stays as a guard against a publisher that takes no lock.
  struct stat st {};
  if (::lstat(path_.c_str(), &st) == 0 && st.st_dev == device_ && st.st_ino == inode_) {
    ::unlink(path_.c_str());
  }
  ::unlink(lockPath_.c_str());
  ::close(lockFd_);
  lockFd_ = -1;
}

void Publication::AcceptLoop() {
  using Clock = std::chrono::steady_clock;
  // Out of descriptors (or kernel memory), accept fails at once for as long as it lasts, while
  // the connection waits in the queue. Then: one report when it begins and one when it ends,
  // and between tries a wait that doubles from kMinBackoff to kMaxBackoff (or ends at Stop), so
  // that the loop neither spins nor floods.
  constexpr std::chrono::milliseconds kMinBackoff{10};
  constexpr std::chrono::milliseconds kMaxBackoff{1000};
  std::chrono::milliseconds backoff{0};
  std::uint64_t failures = 0;
  Clock::time_point failingSince;
  for (;;) {
    const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    const int error = errno;
    if (fd >= 0) {
      if (failures > 0) {
        const auto lasted =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - failingSince);
        VYR_IPC_REPORT(kAcceptFunction,
                       "Service \"%s\" accepts connections again, after %llu failed tries in "
                       "%lld ms",
                       config_.serviceName.c_str(), static_cast<unsigned long long>(failures),
                       static_cast<long long>(lasted.count()));
        failures = 0;
        backoff = std::chrono::milliseconds{0};
      }
      try {
        Accept(fd);
      } catch (const std::exception& e) {
        // Out of memory, above all: this connection is dropped, the service accepts on.
        VYR_IPC_REPORT(kAcceptFunction, "Service \"%s\" dropped a connection it could not set "
                       "up: %s", config_.serviceName.c_str(), e.what());
      }
      continue;
    }
    std::unique_lock lock(mutex_);
    if (stopped_) return;
    if (error == EINTR || error == ECONNABORTED) continue;
    if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM) {
      if (failures++ == 0) {
        failingSince = Clock::now();
        VYR_IPC_REPORT(kAcceptFunction,
                       "Service \"%s\" cannot accept connections now: %s; they wait in its "
                       "queue until it can",
                       config_.serviceName.c_str(), std::strerror(error));
      }
      backoff = std::clamp(backoff * 2, kMinBackoff, kMaxBackoff);
      if (stopCv_.wait_for(lock, backoff, [this] { return stopped_; })) return;
      continue;
    }
    lock.unlock();
    VYR_IPC_REPORT(kAcceptFunction, "Service \"%s\" stops accepting: %s",
                   config_.serviceName.c_str(), std::strerror(error));
    return;
  }
}

void Publication::Accept(int fd) {
  const Settings settings = Settings::Read();
  const PeerCredentials peer = ReadPeerCredentials(fd);
  if (!IsClientAdmitted(fd, peer, settings)) {
    VYR_IPC_REPORT(kAcceptFunction,
                   "Service \"%s\" refused a connection from pid %lld, uid %lld, gid %lld: not an "
                   "admitted user or group",
                   config_.serviceName.c_str(), static_cast<long long>(peer.pid),
                   static_cast<long long>(peer.uid), static_cast<long long>(peer.gid));
    SendRefusal(*MakeSocketStream(fd));  // and closes it
    return;
  }
  Admit(MakeSocketStream(fd), peer, settings);
}

}  // namespace vyr::proglibs::ipc2
