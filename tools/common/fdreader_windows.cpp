// FdReader on Windows. A file is read as it is; a pipe (standard input from another program)
// is read only once it holds bytes, so that the wait for them can end when the StopSignal is
// raised: an anonymous pipe cannot be waited on, so the wait looks again every 20 ms, which
// costs nothing while the program is busy and little while it waits; a console is waited on
// together with the StopSignal.
#include <io.h>
#include <windows.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "fdreader.h"

namespace vyr::tools {

LineReader::ReadFunction FdReader(int fd, const StopSignal& stop,
                                  std::function<void(const std::string&)> onError) {
  return [fd, &stop, onError = std::move(onError)](char* buffer, std::size_t size) -> std::size_t {
    const HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
    if (handle == INVALID_HANDLE_VALUE) {
      onError("read failed: not an open file");
      return 0;
    }
    const DWORD type = GetFileType(handle);
    const DWORD chunk = size > 1u << 30 ? 1u << 30 : static_cast<DWORD>(size);
    for (;;) {
      if (stop.IsRaised()) return 0;
      if (type == FILE_TYPE_PIPE) {
        DWORD available = 0;
        if (!PeekNamedPipe(handle, nullptr, 0, nullptr, &available, nullptr)) {
          const DWORD error = GetLastError();
          if (error == ERROR_BROKEN_PIPE) return 0;  // the writer closed it: the end of input
          onError("read failed: error " + std::to_string(error));
          return 0;
        }
        if (available == 0) {
          WaitForSingleObject(stop.Event(), 20);
          continue;
        }
      } else if (type == FILE_TYPE_CHAR) {
        const HANDLE both[2] = {handle, stop.Event()};
        if (WaitForMultipleObjects(2, both, FALSE, INFINITE) != WAIT_OBJECT_0) continue;
      }
      DWORD n = 0;
      if (ReadFile(handle, buffer, chunk, &n, nullptr)) return n;
      const DWORD error = GetLastError();
      if (error == ERROR_BROKEN_PIPE || error == ERROR_HANDLE_EOF) return 0;
      if (error == ERROR_OPERATION_ABORTED) continue;  // Ctrl-C at the console
      onError("read failed: error " + std::to_string(error));
      return 0;
    }
  };
}

}  // namespace vyr::tools
