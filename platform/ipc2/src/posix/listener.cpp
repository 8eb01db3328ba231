// Publishing a service on POSIX systems: a Unix-domain socket in the runtime directory,
// published atomically under the name's lock, and accepting on it.
//
// The name's lock file beside the socket (".NAME.lock", flock) is held for as long as the
// service is published; the socket is bound under a name of its own (".NAME.new"), given its
// mode, made to listen, and only then renamed over NAME. So of two services started together
// exactly one publishes, the other is told that a live server publishes it, and it never
// removes the winner's socket. A stale socket (its server died, and with it its lock) is
// replaced; a path that is not a socket is not. Withdraw removes the socket file when it is
// still the one we made, then the lock file, and ends the lock.
// The socket's mode is 0600, or 0666 when the service admits other users (the peer check then
// decides alone; see transport/identity.h), and its directory is prepared as runtimedir.h says.
#include "transport/listener.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "posix/runtimedir.h"
#include "posix/socketstream.h"

namespace vyr::proglibs::ipc2 {

namespace {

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

// A published socket: `fd_` listens until the destructor; Withdraw shuts it down (which ends a
// waiting accept) and removes the names under the lock.
class SocketListener final : public Listener {
 public:
  SocketListener(int fd, std::string path, dev_t device, ino_t inode, int lockFd,
                 std::string lockPath)
      : fd_(fd),
        path_(std::move(path)),
        lockPath_(std::move(lockPath)),
        device_(device),
        inode_(inode),
        lockFd_(lockFd) {}

  ~SocketListener() override {
    Withdraw();
    ::close(fd_);
  }

  Accepted Accept() override {
    for (;;) {
      const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) return {Accepted::Status::Connected, MakeSocketStream(fd), {}};
      const int error = errno;
      {
        std::lock_guard lock(mutex_);
        if (lockFd_ < 0) return {Accepted::Status::Withdrawn, nullptr, {}};
      }
      if (error == EINTR || error == ECONNABORTED) continue;
      // Out of descriptors (or kernel memory), accept fails at once for as long as it lasts,
      // while the connection waits in the queue.
      const Accepted::Status status =
          error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM
              ? Accepted::Status::Short
              : Accepted::Status::Failed;
      return {status, nullptr, std::strerror(error)};
    }
  }

  void Withdraw() override {
    std::lock_guard lock(mutex_);
    if (lockFd_ < 0) return;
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

  const std::string& Where() const override { return path_; }

 private:
  const int fd_;
  const std::string path_;
  const std::string lockPath_;
  const dev_t device_;  // the socket file we made, to remove only that one
  const ino_t inode_;
  std::mutex mutex_;
  int lockFd_;  // guarded by mutex_; the name's lock until Withdraw, then -1
};

}  // namespace

std::unique_ptr<Listener> Listener::Publish(const std::string& serviceName,
                                            const Settings& settings, std::string& error) {
  const PathResult path = SocketPathOf(serviceName);
  if (!path.error.empty()) {
    error = path.error;
    return nullptr;
  }
  const bool othersAdmitted = !settings.allowUids.empty() || !settings.allowGids.empty();
  const std::string dir = DirectoryOf(path.path);
  error = PrepareServiceDirectory(dir, othersAdmitted);
  if (!error.empty()) return nullptr;

  // Publishing is atomic: the name's lock decides who publishes; the socket is made, given its
  // mode and listening under a name of its own, and only then renamed over the service's name.
  // So a client never finds a socket that does not accept yet, two services started together
  // cannot both publish, and a loser never touches the winner's socket.
  const std::string lockPath = dir + "/." + serviceName + ".lock";
  const std::string newPath = dir + "/." + serviceName + ".new";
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
  if (fd < 0) return fail(std::string("cannot make a socket: ") + std::strerror(errno), -1);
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
  // rename keeps the file: st names the socket we made
  return std::make_unique<SocketListener>(fd, path.path, st.st_dev, st.st_ino, lockFd, lockPath);
}

}  // namespace vyr::proglibs::ipc2
