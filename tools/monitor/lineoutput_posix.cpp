// LineOutput on POSIX: whole lines with write(2), waiting in poll when the output was left
// non-blocking; for a pipe, WaitUntilTaken looks at what it still holds (FIONREAD), and
// ReaderGone asks poll whether the reader or the terminal is gone.
#include "lineoutput.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

namespace vyr::tools {
namespace {

// Why the other end of `fd` is gone, or nothing: a pipe without reader (POLLERR), a terminal
// that hung up (POLLHUP), a descriptor that is not open (POLLNVAL). Asking for no event
// reports only these.
std::string PeerGone(int fd, bool isPipe) {
  pollfd p{fd, 0, 0};
  if (poll(&p, 1, 0) <= 0) return {};
  if (p.revents & POLLNVAL) return "the output is not open";
  if (p.revents & (POLLERR | POLLHUP))
    return isPipe ? std::strerror(EPIPE) : "the terminal hung up";
  return {};
}

}  // namespace

bool LineOutput::IsPipe(int fd) {
  struct stat st {};
  return fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode);
}

bool LineOutput::WriteLocked(std::string_view text, std::size_t* written) {
  std::size_t done = 0;
  while (done < text.size()) {
    const auto n = write(fd_, text.data() + done, text.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      if (written) *written = done;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // An output left non-blocking by whoever started us: wait for room as a blocking one would.
      pollfd p{fd_, POLLOUT, 0};
      poll(&p, 1, -1);
      continue;
    }
    FailWith(n < 0 ? std::strerror(errno) : "nothing could be written");
    return false;
  }
  return true;
}

bool LineOutput::WaitUntilTaken(const StopSignal& stop) {
  if (!isPipe_) return !Failed();
  // A pipe tells how much it still holds, not when it became empty: look again after a short
  // wait, longer while the reader is slow, never longer than 50 ms.
  int waitMs = 1;
  for (;;) {
    if (stop.IsRaised()) return true;
    if (ReaderGone()) return false;
    int held = 0;
    if (ioctl(fd_, FIONREAD, &held) != 0 || held == 0) return !Failed();
    pollfd p{stop.Fd(), POLLIN, 0};
    poll(&p, 1, waitMs);
    waitMs = std::min(waitMs * 2, 50);
  }
}

bool LineOutput::ReaderGone() {
  std::string why = PeerGone(fd_, isPipe_);
  if (why.empty()) return false;
  std::lock_guard lock(mutex_);
  FailWith(std::move(why));
  return true;
}

}  // namespace vyr::tools
