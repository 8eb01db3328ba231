// The Stream of a Unix-domain socket. The socket stays in blocking mode so that a read without
// deadline is one blocking recv (the common wait of a caller for its reply: one system call);
// every other call is made non-blocking with MSG_DONTWAIT, and its waits are polls, with an
// eventfd (made at the first read that polls) to wake a polling reader.
#include "posix/socketstream.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

namespace vyr::proglibs::ipc2 {

namespace {

constexpr std::size_t kMaxPieces = kMaxWritePieces;

// Milliseconds to poll until `deadline`, rounded up so that a wait never ends just before it;
// -1 for Forever.
int PollTimeout(TimePoint deadline) {
  if (deadline == Forever) return -1;
  const auto left = deadline - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::min<long long>(ms, 24LL * 3600 * 1000));
}

class SocketStream final : public Stream {
 public:
  explicit SocketStream(int fd) : fd_(fd) {
    const int flags = ::fcntl(fd_, F_GETFL);
    if (flags >= 0 && (flags & O_NONBLOCK) != 0) ::fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK);
  }
  ~SocketStream() override {
    ::close(fd_);
    if (wakeFd_ >= 0) ::close(wakeFd_);
  }

  IoResult ReadSome(std::uint8_t* into, std::size_t size, TimePoint deadline) override {
    if (deadline == Forever) return ReadBlocking(into, size);
    // A reader that may wait is most often one that just sent a request: its reply is not
    // there yet, so it polls first instead of trying a read that finds nothing.
    bool pollDue = deadline > Clock::now();
    bool mayRead = !pollDue;
    for (;;) {
      if (TakeWake()) return {IoStatus::Woken, 0, {}};
      if (mayRead) {
        const ssize_t n = ::recv(fd_, into, size, MSG_DONTWAIT);
        if (n > 0) return {IoStatus::Done, static_cast<std::size_t>(n), {}};
        if (n == 0) return {IoStatus::Closed, 0, {}};
        if (errno == EINTR) continue;
        if (errno == ECONNRESET || errno == EPIPE || shut_.load()) {
          return {IoStatus::Closed, 0, {}};
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
          return {IoStatus::Failed, 0, std::strerror(errno)};
        }
      }
      mayRead = true;
      const int timeout = PollTimeout(deadline);
      if (timeout == 0 && !pollDue) return {IoStatus::TimedOut, 0, {}};
      pollDue = false;  // a poll due looks once even with no time left
      pollfd p[2] = {{fd_, POLLIN, 0}, {WakeFd(), POLLIN, 0}};
      const int ready = ::poll(p, p[1].fd >= 0 ? 2 : 1, timeout);
      if (ready < 0 && errno != EINTR) return {IoStatus::Failed, 0, std::strerror(errno)};
      // Readable, hung up, woken, timed out or interrupted: the loop tells which.
    }
  }

  IoResult WriteAll(std::span<const std::span<const std::uint8_t>> pieces,
                    TimePoint deadline) override {
    // No allocation on the way out: a frame is a header and a payload.
    iovec iov[kMaxPieces];
    std::size_t count = 0;
    std::size_t left = 0;
    for (const auto& piece : pieces) {
      if (piece.empty()) continue;
      if (count == kMaxPieces) return {IoStatus::Failed, 0, "too many pieces in one write"};
      iov[count++] = {const_cast<std::uint8_t*>(piece.data()), piece.size()};
      left += piece.size();
    }
    std::size_t written = 0;
    std::size_t first = 0;
    while (left > 0) {
      msghdr msg{};
      msg.msg_iov = iov + first;
      msg.msg_iovlen = count - first;
      const ssize_t n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EPIPE || errno == ECONNRESET || shut_.load()) {
          return {IoStatus::Closed, written, {}};
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
          return {IoStatus::Failed, written, std::strerror(errno)};
        }
        const int timeout = PollTimeout(deadline);
        if (timeout == 0) return {IoStatus::TimedOut, written, {}};
        pollfd p{fd_, POLLOUT, 0};
        if (::poll(&p, 1, timeout) < 0 && errno != EINTR) {
          return {IoStatus::Failed, written, std::strerror(errno)};
        }
        continue;
      }
      std::size_t done = static_cast<std::size_t>(n);
      written += done;
      left -= done;
      while (done > 0) {
        iovec& v = iov[first];
        if (done >= v.iov_len) {
          done -= v.iov_len;
          ++first;
        } else {
          v.iov_base = static_cast<std::uint8_t*>(v.iov_base) + done;
          v.iov_len -= done;
          done = 0;
        }
      }
    }
    return {IoStatus::Done, written, {}};
  }

  IoResult WriteSome(std::span<const std::span<const std::uint8_t>> pieces) override {
    iovec iov[kMaxPieces];
    std::size_t count = 0;
    for (const auto& piece : pieces) {
      if (piece.empty()) continue;
      if (count == kMaxPieces) return {IoStatus::Failed, 0, "too many pieces in one write"};
      iov[count++] = {const_cast<std::uint8_t*>(piece.data()), piece.size()};
    }
    if (count == 0) return {IoStatus::Done, 0, {}};
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = count;
    for (;;) {
      const ssize_t n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n >= 0) return {IoStatus::Done, static_cast<std::size_t>(n), {}};
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return {IoStatus::Done, 0, {}};
      if (errno == EPIPE || errno == ECONNRESET || shut_.load()) return {IoStatus::Closed, 0, {}};
      return {IoStatus::Failed, 0, std::strerror(errno)};
    }
  }

  void WakeReader() override {
    woken_.store(true);
    const int fd = WakeFd();
    if (fd >= 0) {
      const std::uint64_t one = 1;
      (void)!::write(fd, &one, sizeof one);
    }
  }

  void Shutdown() override {
    shut_.store(true);
    ::shutdown(fd_, SHUT_RDWR);  // ends a poll or a call that blocks now
  }

  std::intptr_t NativeHandle() const override { return fd_; }

 private:
  // A read without deadline: one blocking recv. Only bytes, the peer's end or Shutdown end it
  // (shutdown ends a recv that blocks now); a wake given before it starts is still seen.
  IoResult ReadBlocking(std::uint8_t* into, std::size_t size) {
    for (;;) {
      if (TakeWake()) return {IoStatus::Woken, 0, {}};
      if (shut_.load()) return {IoStatus::Closed, 0, {}};
      const ssize_t n = ::recv(fd_, into, size, 0);
      if (n > 0) return {IoStatus::Done, static_cast<std::size_t>(n), {}};
      if (n == 0) return {IoStatus::Closed, 0, {}};
      if (errno == EINTR) continue;
      if (errno == ECONNRESET || errno == EPIPE || shut_.load()) return {IoStatus::Closed, 0, {}};
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        // The descriptor was made non-blocking behind our back: wait in poll instead.
        pollfd p[2] = {{fd_, POLLIN, 0}, {WakeFd(), POLLIN, 0}};
        if (::poll(p, p[1].fd >= 0 ? 2 : 1, -1) < 0 && errno != EINTR) {
          return {IoStatus::Failed, 0, std::strerror(errno)};
        }
        continue;
      }
      return {IoStatus::Failed, 0, std::strerror(errno)};
    }
  }

  // True once after each WakeReader.
  bool TakeWake() {
    if (!woken_.exchange(false)) return false;
    std::lock_guard lock(wakeMutex_);
    if (wakeFd_ >= 0) {
      std::uint64_t count = 0;
      (void)!::read(wakeFd_, &count, sizeof count);
    }
    return true;
  }

  // The eventfd that wakes a poll; made on first use, since most streams are never woken.
  // -1 when the system gives none: a wake then ends the wait at its next timeout only, which
  // is why the flag is checked on every turn as well.
  int WakeFd() {
    std::lock_guard lock(wakeMutex_);
    if (wakeFd_ < 0 && !wakeFailed_) {
      wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
      wakeFailed_ = wakeFd_ < 0;
    }
    return wakeFd_;
  }

  const int fd_;
  std::atomic<bool> shut_{false};
  std::atomic<bool> woken_{false};
  std::mutex wakeMutex_;
  int wakeFd_ = -1;         // guarded by wakeMutex_
  bool wakeFailed_ = false;  // guarded by wakeMutex_
};

}  // namespace

std::unique_ptr<Stream> MakeSocketStream(int fd) { return std::make_unique<SocketStream>(fd); }

}  // namespace vyr::proglibs::ipc2
