// Readiness: the ready descriptor and the notify socket.
#include "readiness.h"

#include "notify.h"

#if defined(_WIN32)
#include <io.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <utility>

namespace vyr::tools {

namespace {

constexpr char kReadyLine[] = "READY=1\n";

std::string ErrnoText(const std::string& what) { return what + ": " + std::strerror(errno); }

}  // namespace

#if defined(_WIN32)
// Windows: a descriptor of the C library (one the program inherited, such as 1 or 2).
std::string CheckReadyFd(int fd) {
  if (fd < 0) return "not a descriptor";
  if (_get_osfhandle(fd) == -1) return "descriptor " + std::to_string(fd) + " is not open";
  return "";
}

#else
std::string CheckReadyFd(int fd) {
  if (fd < 0) return "not a descriptor";
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0) return "descriptor " + std::to_string(fd) + " is not open";
  if ((flags & O_ACCMODE) == O_RDONLY) {
    return "descriptor " + std::to_string(fd) + " is not open for writing";
  }
  return "";
}

#endif

Readiness::Readiness(int readyFd) : readyFd_(readyFd) {
#if !defined(_WIN32)  // Windows: the C library's descriptors are not inherited unless asked
  // Nothing that the program may start gets it, so that only the program can end its input.
  if (readyFd_ >= 0) fcntl(readyFd_, F_SETFD, FD_CLOEXEC);
#endif
}

Readiness::~Readiness() {
  if (readyFd_ > STDERR_FILENO) close(readyFd_);
}

std::string Readiness::Ready() {
  if (told_) return "";
  told_ = true;
  std::string error;
  if (readyFd_ >= 0) {
    const std::size_t size = sizeof(kReadyLine) - 1;
    std::size_t done = 0;
    while (done < size) {
      const auto n = write(readyFd_, kReadyLine + done, size - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        error = ErrnoText("cannot write to the ready descriptor " + std::to_string(readyFd_));
        break;
      }
      done += static_cast<std::size_t>(n);
    }
    // Closed at once: a reader waiting for the end of input is not held up by us.
    if (readyFd_ > STDERR_FILENO) close(readyFd_);
    readyFd_ = -1;
  }
  const std::string notifyError = Notify("READY=1");
  if (!notifyError.empty()) error += (error.empty() ? "" : "; ") + notifyError;
  return error;
}

std::string Readiness::Stopping() {
  return Notify("STOPPING=1");
}

}  // namespace vyr::tools
