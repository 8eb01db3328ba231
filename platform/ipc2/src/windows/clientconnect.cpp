// Opening a client connection on Windows: the service's named pipe, the server's identity,
// the server's Hello.
#include "clientconnect.h"

#include <windows.h>

#include <chrono>

#include "connection.h"
#include "handshake.h"
#include "report.h"
#include "settings.h"
#include "vyr/proglibs/ipc2/settings.h"
#include "windows/identity.h"
#include "windows/pipestream.h"
#include "windows/winerror.h"

namespace vyr::proglibs::ipc2 {

namespace {

// Opens the service's pipe, checks who runs the server, takes its Hello and starts a Connection
// over the stream. ConnectToService does this in a fixed order, and a step that cannot go on ends
// in `fail`, which reports the reason and returns an unconnected Connection, so later steps can
// count on the earlier ones. One deadline, set before the first open, covers both the wait for a
// free pipe instance and the Hello.
constexpr const char* kFunction = "vyr::proglibs::ipc2::Connector::ConnectImpl";

// What a client may do on the pipe: read, and write data (not create instances). The server
// may identify us, never act as us (SECURITY_IDENTIFICATION).
constexpr DWORD kClientAccess = GENERIC_READ | FILE_WRITE_DATA;
// CreateFileW heeds the SECURITY_IDENTIFICATION level only when SECURITY_SQOS_PRESENT is given
// with it, so the two must stay together.
constexpr DWORD kClientFlags =
    FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION;

// ERROR_PIPE_BUSY does not get here: the open loop handles it by waiting and trying again.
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

std::shared_ptr<Connection> ConnectToService(const std::string& serviceName,
                                             const std::string& expectedChecksum,
                                             const std::vector<std::string>& moduleNames,
                                             std::weak_ptr<IReceiver> receiver) {
  const PipeName pipe = PipeNameOf(serviceName);
  const std::string where = pipe.text.empty() ? "(no pipe)" : pipe.text;
  const std::string description = "service \"" + serviceName + "\" at " + where;
  const auto fail = [&](const std::string& why) {
    VYR_IPC_REPORT(kFunction, "Cannot connect to service \"%s\" at %s: %s", serviceName.c_str(),
                   where.c_str(), why.c_str());
    return Connection::MakeUnconnected(Connection::Side::Client, description);
  };
  if (!pipe.error.empty()) return fail(pipe.error);

  const Settings settings = Settings::Read();
  // The time is shared, not granted per step: with a timeout of 5000 ms, 3000 ms spent on a busy
  // pipe leave 2000 ms for the Hello.
  const TimePoint deadline = Clock::now() + settings.connectTimeout;
  HANDLE handle = INVALID_HANDLE_VALUE;
  for (;;) {
    handle = CreateFileW(pipe.name.c_str(), kClientAccess, 0, nullptr, OPEN_EXISTING,
                         kClientFlags, nullptr);
    if (handle != INVALID_HANDLE_VALUE) break;
    const DWORD error = GetLastError();
    if (error != ERROR_PIPE_BUSY) return fail(OpenError(error));
    // Every instance is taken: wait for the server to offer the next, up to the connect timeout.
    const std::string busy = "the service is busy: every instance of its pipe stayed taken for " +
                             ConnectTimeoutText(settings.connectTimeout);
    // Rounded up, so 0.4 ms left becomes a wait of 1 ms. With the check below, this also keeps 0
    // from reaching WaitNamedPipeW, which would take it as the server's default timeout.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return fail(busy);
    // Success does not reserve an instance, since another client may take it first, so the loop
    // opens again. A pipe that has vanished also loops: CreateFileW then fails with
    // ERROR_FILE_NOT_FOUND and OpenError words it. Other failures give up only once the deadline
    // has passed.
    if (!WaitNamedPipeW(pipe.name.c_str(), static_cast<DWORD>(left.count())) &&
        GetLastError() != ERROR_FILE_NOT_FOUND && Clock::now() >= deadline) {
      return fail(busy);
    }
  }
  auto stream = std::make_unique<PipeStream>(handle);
  if (!stream->Valid()) return fail("CreateEvent: " + SystemErrorText(GetLastError()));

  // The service must run as our user, LocalSystem or a user we are told to trust; it is checked
  // before anything is sent.
  ULONG serverPid = 0;
  if (!GetNamedPipeServerProcessId(handle, &serverPid)) {
    return fail("GetNamedPipeServerProcessId: " + SystemErrorText(GetLastError()));
  }
  const PeerIdentity server = IdentifyProcess(serverPid);
  std::string error;
  const std::string own = OwnUserSid(error);
  // An unknown server user or an unknown own SID also fails this check. The message tells an
  // unidentified service, where server.error says why, from one running as some other user.
  if (!IsServiceTrusted(server, own, settings)) {
    return fail(server.credentials.user.empty()
                    ? "cannot tell which user runs the service (pid " +
                          std::to_string(serverPid) + "): " + server.error
                    : "the service runs as " + server.credentials.user +
                          ", not as this user, LocalSystem or a user of " +
                          settings::kServiceSids + "; it is not trusted");
  }

  const std::string refusal = "the service refused this user (" + own +
                              "): it admits only its own user and the SIDs of its " +
                              settings::kAllowSids;
  Hello hello;
  std::string missing;
  // An empty result means success; otherwise it is the reason for the report. `missing` is
  // separate, because modules that are not served do not fail the connection.
  const std::string why = ReceiveHello(*stream, deadline, settings.connectTimeout, refusal,
                                       expectedChecksum, moduleNames, hello, missing);
  if (!why.empty()) return fail(why);
  if (!missing.empty()) {
    VYR_IPC_REPORT(kFunction, "Service \"%s\" at %s does not serve the modules %s",
                   serviceName.c_str(), where.c_str(), missing.c_str());
  }
  std::shared_ptr<Connection> connection = Connection::MakeConnected(
      Connection::Side::Client, std::move(stream), server.credentials, settings,
      std::move(hello.modules), std::move(receiver), description);
  // Moving hello.modules out above leaves hello.capabilities intact. They are agreed before Start,
  // so the connection does not start without them.
  connection->AgreeCapabilities(hello.capabilities);
  connection->Start();
  return connection;
}

}  // namespace vyr::proglibs::ipc2
