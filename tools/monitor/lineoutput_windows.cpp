// LineOutput on Windows: whole lines with WriteFile on the descriptor's handle. For a pipe,
// WaitUntilTaken is FlushFileBuffers, which returns once the reader has read everything (it
// cannot be ended by the StopSignal: a reader that stays but reads nothing holds it), and
// ReaderGone writes nothing, which fails once the reader is gone.
#include <io.h>
#include <windows.h>

#include <algorithm>
#include <string>

#include "lineoutput.h"

namespace vyr::tools {
namespace {

HANDLE HandleOf(int fd) { return reinterpret_cast<HANDLE>(_get_osfhandle(fd)); }

std::string WriteError(DWORD error) {
  if (error == ERROR_NO_DATA || error == ERROR_BROKEN_PIPE) return "Broken pipe";
  if (error == ERROR_DISK_FULL || error == ERROR_HANDLE_DISK_FULL) {
    return "No space left on device";
  }
  return "write failed (error " + std::to_string(error) + ")";
}

}  // namespace

bool LineOutput::IsPipe(int fd) {
  const HANDLE h = HandleOf(fd);
  return h != INVALID_HANDLE_VALUE && GetFileType(h) == FILE_TYPE_PIPE;
}

bool LineOutput::WriteLocked(std::string_view text, std::size_t* written) {
  const HANDLE h = HandleOf(fd_);
  if (h == INVALID_HANDLE_VALUE) {
    FailWith("the output is not open");
    return false;
  }
  std::size_t done = 0;
  while (done < text.size()) {
    DWORD n = 0;
    const auto chunk = static_cast<DWORD>(std::min<std::size_t>(text.size() - done, 1u << 30));
    if (!WriteFile(h, text.data() + done, chunk, &n, nullptr)) {
      FailWith(WriteError(GetLastError()));
      return false;
    }
    if (n == 0) {
      FailWith("nothing could be written");
      return false;
    }
    done += n;
    if (written) *written = done;
  }
  return true;
}

bool LineOutput::WaitUntilTaken(const StopSignal& stop) {
  if (!isPipe_ || stop.IsRaised()) return !Failed();
  if (ReaderGone()) return false;
  if (!FlushFileBuffers(HandleOf(fd_))) {
    const DWORD error = GetLastError();
    if (error == ERROR_NO_DATA || error == ERROR_BROKEN_PIPE) {
      std::lock_guard lock(mutex_);
      FailWith(WriteError(error));
      return false;
    }
  }
  return !Failed();
}

bool LineOutput::ReaderGone() {
  if (!isPipe_) return Failed();
  DWORD n = 0;
  if (WriteFile(HandleOf(fd_), "", 0, &n, nullptr)) return Failed();
  const DWORD error = GetLastError();
  if (error != ERROR_NO_DATA && error != ERROR_BROKEN_PIPE) return Failed();
  std::lock_guard lock(mutex_);
  FailWith(WriteError(error));
  return true;
}

}  // namespace vyr::tools
