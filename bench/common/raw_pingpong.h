// RawPingPong: the baseline of the round-trip benchmarks, a child process that answers each
// 9-byte request on a Unix stream socket with a reply of the size the request asks for, with
// blocking reads and writes and nothing else: what two processes cannot do faster over this
// kind of socket.
//
// Ownership and threading: one thread uses a RawPingPong, held by a unique reference. Start()
// forks, so call it before the process starts any thread (the child then runs single-threaded,
// touching only the socket); the destructor shuts the socket down, which ends the child, and
// reaps it.
#pragma once

#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace vyr::bench {

class RawPingPong {
 public:
  static constexpr std::size_t kRequestBytes = 9;  // object id, module id, method id
  static constexpr std::uint32_t kMaxReplyBytes = 1 << 16;

  // The child, or nothing when the socket pair or the fork failed.
  static std::unique_ptr<RawPingPong> Start() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return nullptr;
    const pid_t child = ::fork();
    if (child < 0) {
      ::close(fds[0]);
      ::close(fds[1]);
      return nullptr;
    }
    if (child == 0) {
      ::close(fds[0]);
      Serve(fds[1]);
    }
    ::close(fds[1]);
    return std::unique_ptr<RawPingPong>(new RawPingPong(fds[0], child));
  }

  RawPingPong(const RawPingPong&) = delete;
  RawPingPong& operator=(const RawPingPong&) = delete;

  ~RawPingPong() {
    // shutdown, not only close: a process forked later may still hold a copy of the socket.
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    if (child_ > 0) ::waitpid(child_, nullptr, 0);
  }

  // The child's process id.
  pid_t pid() const { return child_; }

  // One round trip with a reply of `replyBytes` (1 to kMaxReplyBytes: a stream socket cannot
  // carry an empty reply that one could wait for). False when the child is gone.
  bool Call(std::uint32_t replyBytes) {
    char request[kRequestBytes] = {};
    std::memcpy(request, &replyBytes, sizeof replyBytes);
    if (replyBytes == 0 || replyBytes > kMaxReplyBytes) return false;
    return WriteAll(fd_, request, sizeof request) && ReadAll(fd_, reply_.data(), replyBytes);
  }

 private:
  RawPingPong(int fd, pid_t child) : fd_(fd), child_(child) {}

  [[noreturn]] static void Serve(int fd) {
    static char reply[kMaxReplyBytes];
    char request[kRequestBytes];
    while (ReadAll(fd, request, sizeof request)) {
      std::uint32_t size = 0;
      std::memcpy(&size, request, sizeof size);
      if (size == 0 || size > kMaxReplyBytes || !WriteAll(fd, reply, size)) break;
    }
    ::_exit(0);
  }

  static bool ReadAll(int fd, char* at, std::size_t size) {
    while (size > 0) {
      const ssize_t n = ::read(fd, at, size);
      if (n <= 0) return false;
      at += n;
      size -= static_cast<std::size_t>(n);
    }
    return true;
  }

  static bool WriteAll(int fd, const char* at, std::size_t size) {
    while (size > 0) {
      const ssize_t n = ::write(fd, at, size);
      if (n <= 0) return false;
      at += n;
      size -= static_cast<std::size_t>(n);
    }
    return true;
  }

  int fd_;
  pid_t child_;
  std::vector<char> reply_ = std::vector<char>(kMaxReplyBytes);
};

}  // namespace vyr::bench
