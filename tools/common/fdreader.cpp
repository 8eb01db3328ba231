/*
 * Waits in poll on the input and the stop signal together, so that a raised signal ends the wait,
 * and reports end of input, failure and stop alike as 0 bytes.
 */
#include "fdreader.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace vyr::tools {

LineReader::ReadFunction FdReader(int fd, const StopSignal& stop,
                                  std::function<void(const std::string&)> onError) {
  // `stop` is held by reference and must outlive the returned function.
  return [fd, &stop, onError = std::move(onError)](char* buffer, std::size_t size) -> std::size_t {
    for (;;) {
      if (stop.IsRaised()) return 0;
      pollfd fds[2] = {{fd, POLLIN, 0}, {stop.Fd(), POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        onError(std::string("poll failed: ") + std::strerror(errno));
        return 0;
      }
      // Checked first, so a stop wins over input that is already waiting.
      if (fds[1].revents) return 0;
      if (!fds[0].revents) continue;
      const auto n = read(fd, buffer, size);
      if (n > 0) return static_cast<std::size_t>(n);
      if (n == 0) return 0;
      if (errno == EINTR || errno == EAGAIN) continue;
      onError(std::string("read failed: ") + std::strerror(errno));
      return 0;
    }
  };
}

}  // namespace vyr::tools
