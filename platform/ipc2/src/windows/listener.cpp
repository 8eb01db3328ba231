// Publishing a service on Windows: the pipe's instances, accepting, the peer check.
//
// The accepting thread keeps one instance waiting in an overlapped ConnectNamedPipe. When a
// client connects, it makes the next instance first (so that clients wait as little as
// possible), then checks the client and hands the connected instance to the core.
#include "publication.h"

#include <windows.h>
#include <sddl.h>

#include <exception>
#include <thread>

#include "connection.h"
#include "frame.h"
#include "handshake.h"
#include "report.h"
#include "settings.h"
#include "windows/identity.h"
#include "windows/pipestream.h"
#include "windows/winerror.h"

namespace vyr::proglibs::ipc2 {

namespace {

constexpr const char* kAcceptFunction = "vyr::proglibs::ipc2::Connector::RegisterServerImpl";
constexpr DWORD kBufferBytes = 64 * 1024;

// A new instance of the service's pipe; INVALID_HANDLE_VALUE with `error` set when refused.
HANDLE MakeInstance(const std::wstring& name, const std::string& security, bool first,
                    std::string& error) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorA(security.c_str(), SDDL_REVISION_1,
                                                            &descriptor, nullptr)) {
    error = "ConvertStringSecurityDescriptorToSecurityDescriptor: " +
            SystemErrorText(GetLastError());
    return INVALID_HANDLE_VALUE;
  }
  SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
  const DWORD openMode =
      PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
  const DWORD pipeMode = PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS;
  const HANDLE pipe = CreateNamedPipeW(name.c_str(), openMode, pipeMode, PIPE_UNLIMITED_INSTANCES,
                                       kBufferBytes, kBufferBytes, 0, &attributes);
  const DWORD e = GetLastError();
  LocalFree(descriptor);
  if (pipe == INVALID_HANDLE_VALUE) {
    error = first && e == ERROR_ACCESS_DENIED ? "a live server already publishes it"
                                              : "CreateNamedPipe: " + SystemErrorText(e);
  }
  return pipe;
}

}  // namespace

std::shared_ptr<Publication> Publication::Start(Config config,
                                                std::shared_ptr<ServerConnections> connections,
                                                std::string& error) {
  const PipeName pipe = PipeNameOf(config.serviceName);
  if (!pipe.error.empty()) {
    error = pipe.error;
    return nullptr;
  }
  const std::string security = PipeSecurity(Settings::Read(), error);
  if (security.empty()) return nullptr;
  const HANDLE first = MakeInstance(pipe.name, security, true, error);
  if (first == INVALID_HANDLE_VALUE) {
    error += " (" + pipe.text + ")";
    return nullptr;
  }
  const HANDLE stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (stop == nullptr) {
    error = "CreateEvent: " + SystemErrorText(GetLastError());
    CloseHandle(first);
    return nullptr;
  }
  std::shared_ptr<Publication> publication(new Publication(
      std::move(config), std::move(connections), first, stop, pipe.name, pipe.text, security));
  try {
    std::thread([publication] { publication->AcceptLoop(); }).detach();
  } catch (const std::exception& e) {
    error = std::string("cannot start the accepting thread: ") + e.what();
    {
      std::lock_guard lock(publication->mutex_);
      publication->listening_ = false;  // the destructor closes the first instance
    }
    publication->Stop();
    return nullptr;
  }
  return publication;
}

Publication::Publication(Config config, std::shared_ptr<ServerConnections> connections,
                         void* instance, void* stopEvent, std::wstring pipeName,
                         std::string pipeText, std::string security)
    : config_(std::move(config)),
      connections_(std::move(connections)),
      instance_(instance),
      stopEvent_(stopEvent),
      pipeName_(std::move(pipeName)),
      pipeText_(std::move(pipeText)),
      security_(std::move(security)) {}

Publication::~Publication() {
  if (instance_ != INVALID_HANDLE_VALUE) CloseHandle(instance_);
  CloseHandle(stopEvent_);
}

void Publication::Stop() {
  // Long enough for an accept under way to end (its writes have short deadlines); a bound, so
  // that a withdrawal never hangs on it.
  constexpr std::chrono::seconds kStopWait{2};
  std::unique_lock lock(mutex_);
  if (stopped_) return;
  stopped_ = true;
  SetEvent(stopEvent_);  // the accepting thread closes its waiting instance: the name is gone
  if (std::this_thread::get_id() != acceptingThread_) {
    listenEnded_.wait_for(lock, kStopWait, [this] { return !listening_; });
  }
}

void Publication::AcceptLoop() {
  {
    std::lock_guard lock(mutex_);
    acceptingThread_ = std::this_thread::get_id();
  }
  const HANDLE connected = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (connected == nullptr) {
    VYR_IPC_REPORT(kAcceptFunction, "Service \"%s\" cannot accept: CreateEvent: %s",
                   config_.serviceName.c_str(), SystemErrorText(GetLastError()).c_str());
  }
  while (connected != nullptr) {
    OVERLAPPED overlapped{};
    overlapped.hEvent = connected;
    ResetEvent(connected);
    bool isConnected = false;
    if (ConnectNamedPipe(instance_, &overlapped)) {
      isConnected = true;
    } else {
      const DWORD e = GetLastError();
      if (e == ERROR_PIPE_CONNECTED) {
        isConnected = true;  // the client came before the call
      } else if (e == ERROR_IO_PENDING) {
        const HANDLE waits[2] = {connected, stopEvent_};
        const DWORD waited = WaitForMultipleObjects(2, waits, FALSE, INFINITE);
        if (waited != WAIT_OBJECT_0) CancelIoEx(instance_, &overlapped);
        DWORD ignored = 0;
        isConnected = GetOverlappedResult(instance_, &overlapped, &ignored, TRUE) != 0;
      } else if (e != ERROR_NO_DATA) {  // ERROR_NO_DATA: a client came and went already
        VYR_IPC_REPORT(kAcceptFunction, "Service \"%s\" stops accepting: ConnectNamedPipe: %s",
                       config_.serviceName.c_str(), SystemErrorText(e).c_str());
        break;
      }
    }
    {
      std::lock_guard lock(mutex_);
      if (stopped_) break;
    }
    HANDLE client = instance_;
    std::string error;
    instance_ = MakeInstance(pipeName_, security_, false, error);
    if (isConnected) {
      Accept(client);
    } else {
      CloseHandle(client);
    }
    if (instance_ == INVALID_HANDLE_VALUE) {
      VYR_IPC_REPORT(kAcceptFunction, "Service \"%s\" stops accepting: %s",
                     config_.serviceName.c_str(), error.c_str());
      break;
    }
  }
  if (connected != nullptr) CloseHandle(connected);
  std::lock_guard lock(mutex_);
  if (instance_ != INVALID_HANDLE_VALUE) {
    CloseHandle(instance_);
    instance_ = INVALID_HANDLE_VALUE;
  }
  listening_ = false;
  listenEnded_.notify_all();
}

void Publication::Accept(void* pipe) {
  auto stream = std::make_unique<PipeStream>(pipe);  // owns the instance from here on
  const Settings settings = Settings::Read();
  ULONG clientPid = 0;
  PeerIdentity peer;
  if (!GetNamedPipeClientProcessId(pipe, &clientPid)) {
    peer.error = "GetNamedPipeClientProcessId: " + SystemErrorText(GetLastError());
  } else {
    peer = IdentifyProcess(clientPid);
  }
  std::string error;
  const std::string own = OwnUserSid(error);
  if (!stream->Valid() || !IsPeerAllowed(peer, own, settings)) {
    // Closed before anything of the peer is read.
    VYR_IPC_REPORT(kAcceptFunction,
                   "Service \"%s\" refused a connection from pid %lld, user %s: %s",
                   config_.serviceName.c_str(), static_cast<long long>(peer.credentials.pid),
                   peer.credentials.user.empty() ? "(unknown)" : peer.credentials.user.c_str(),
                   !stream->Valid()              ? "no events for its stream"
                   : peer.credentials.user.empty() ? peer.error.c_str()
                                                   : "not an allowed user or group");
    if (stream->Valid()) SendRefusal(*stream);
    return;
  }
  Admit(std::move(stream), peer.credentials, settings);
}

}  // namespace vyr::proglibs::ipc2
