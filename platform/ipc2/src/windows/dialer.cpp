// Dialing a service on Windows: its named pipe, opened before a deadline.
#include "transport/dialer.h"

#include <windows.h>

#include "handshake.h"
#include "windows/identity.h"
#include "windows/pipestream.h"
#include "windows/winerror.h"

namespace vyr::proglibs::ipc2 {

namespace {

// What a client may do on the pipe: read, and write data (not create instances). The server
// may identify us, never act as us (SECURITY_IDENTIFICATION).
constexpr DWORD kClientAccess = GENERIC_READ | FILE_WRITE_DATA;
constexpr DWORD kClientFlags =
    FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION;

std::string OpenError(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
      return "no service is published there (no pipe)";
    case ERROR_ACCESS_DENIED:
      return "permission denied";
    default:
      return SystemErrorText(error);
  }
}

}  // namespace

Dialed Dial(const std::string& serviceName, TimePoint deadline,
            std::chrono::milliseconds connectTimeout) {
  Dialed dialed;
  const PipeName pipe = PipeNameOf(serviceName);
  dialed.address = pipe.text;
  dialed.where = pipe.text.empty() ? "(no pipe)" : pipe.text;
  if (!pipe.error.empty()) {
    dialed.error = pipe.error;
    return dialed;
  }
  HANDLE handle = INVALID_HANDLE_VALUE;
  for (;;) {
    handle = CreateFileW(pipe.name.c_str(), kClientAccess, 0, nullptr, OPEN_EXISTING,
                         kClientFlags, nullptr);
    if (handle != INVALID_HANDLE_VALUE) break;
    const DWORD error = GetLastError();
    if (error != ERROR_PIPE_BUSY) {
      dialed.error = OpenError(error);
      return dialed;
    }
    // Every instance is taken: wait for the server to offer the next, up to the connect timeout.
    const std::string busy = "the service is busy: every instance of its pipe stayed taken for " +
                             ConnectTimeoutText(connectTimeout);
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0 ||
        (!WaitNamedPipeW(pipe.name.c_str(), static_cast<DWORD>(left.count())) &&
         GetLastError() != ERROR_FILE_NOT_FOUND && Clock::now() >= deadline)) {
      dialed.error = busy;
      return dialed;
    }
  }
  auto stream = std::make_unique<PipeStream>(handle);
  if (!stream->Valid()) {
    dialed.error = "CreateEvent: " + SystemErrorText(GetLastError());
    return dialed;
  }
  dialed.stream = std::move(stream);
  return dialed;
}

}  // namespace vyr::proglibs::ipc2
