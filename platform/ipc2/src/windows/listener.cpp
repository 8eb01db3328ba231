// Publishing a service on Windows: the named pipe's instances, and accepting on them.
//
// The service is a named pipe (windows/identity.h), which exists only while a server holds an
// instance of it: there is no file, nothing stale to replace, and a second server of the name
// is refused by FILE_FLAG_FIRST_PIPE_INSTANCE. The accepting thread keeps one instance waiting
// in an overlapped ConnectNamedPipe; when a client connects, it makes the next instance first
// (so that clients wait as little as possible), then hands the connected instance on. Only the
// accepting thread uses the instance that waits, so Withdraw wakes it and waits (at most
// kWithdrawWait) until it has closed that instance: once Withdraw returns, no client reaches
// the service and the name can be published again. Withdraw called on the accepting thread
// itself (a notice of a new client that withdraws the service) does not wait.
#include "transport/listener.h"

#include <windows.h>
#include <sddl.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "windows/identity.h"
#include "windows/pipestream.h"
#include "windows/winerror.h"

namespace vyr::proglibs::ipc2 {

namespace {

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

class PipeListener final : public Listener {
 public:
  PipeListener(HANDLE first, HANDLE stopEvent, HANDLE connected, std::wstring name,
               std::string text, std::string security)
      : instance_(first),
        stopEvent_(stopEvent),
        connected_(connected),
        name_(std::move(name)),
        text_(std::move(text)),
        security_(std::move(security)) {}

  ~PipeListener() override {
    if (instance_ != INVALID_HANDLE_VALUE) CloseHandle(instance_);
    CloseHandle(connected_);
    CloseHandle(stopEvent_);
  }

  Accepted Accept() override {
    {
      std::lock_guard lock(mutex_);
      acceptingThread_ = std::this_thread::get_id();
    }
    for (;;) {
      if (WaitForSingleObject(stopEvent_, 0) == WAIT_OBJECT_0) {
        EndListening();
        return {Accepted::Status::Withdrawn, nullptr, {}};
      }
      if (instance_ == INVALID_HANDLE_VALUE) {
        // The next instance could not be made after the last client: nothing listens.
        EndListening();
        return {Accepted::Status::Failed, nullptr, nextError_};
      }
      OVERLAPPED overlapped{};
      overlapped.hEvent = connected_;
      ResetEvent(connected_);
      bool isConnected = false;
      if (ConnectNamedPipe(instance_, &overlapped)) {
        isConnected = true;
      } else {
        const DWORD e = GetLastError();
        if (e == ERROR_PIPE_CONNECTED) {
          isConnected = true;  // the client came before the call
        } else if (e == ERROR_IO_PENDING) {
          const HANDLE waits[2] = {connected_, stopEvent_};
          const DWORD waited = WaitForMultipleObjects(2, waits, FALSE, INFINITE);
          if (waited != WAIT_OBJECT_0) CancelIoEx(instance_, &overlapped);
          DWORD ignored = 0;
          isConnected = GetOverlappedResult(instance_, &overlapped, &ignored, TRUE) != 0;
        } else if (e != ERROR_NO_DATA) {  // ERROR_NO_DATA: a client came and went already
          EndListening();
          return {Accepted::Status::Failed, nullptr, "ConnectNamedPipe: " + SystemErrorText(e)};
        }
      }
      if (WaitForSingleObject(stopEvent_, 0) == WAIT_OBJECT_0) {
        EndListening();
        return {Accepted::Status::Withdrawn, nullptr, {}};
      }
      HANDLE client = instance_;
      instance_ = MakeInstance(name_, security_, false, nextError_);
      if (!isConnected) {
        CloseHandle(client);
        continue;
      }
      auto stream = std::make_unique<PipeStream>(client);  // owns the instance from here on
      if (!stream->Valid()) {
        return {Accepted::Status::Dropped, nullptr,
                "no events for its stream: " + SystemErrorText(GetLastError())};
      }
      return {Accepted::Status::Connected, std::move(stream), {}};
    }
  }

  void Withdraw() override {
    // Long enough for an accept under way to end (its writes have short deadlines); a bound, so
    // that a withdrawal never hangs on it.
    constexpr std::chrono::seconds kWithdrawWait{2};
    std::unique_lock lock(mutex_);
    SetEvent(stopEvent_);  // the accepting thread closes its waiting instance: the name is gone
    if (!listening_) return;
    if (acceptingThread_ == std::thread::id{}) {
      // No thread accepted yet (the publication's thread did not start): ours to close.
      CloseListeningLocked();
      return;
    }
    if (std::this_thread::get_id() != acceptingThread_) {
      listenEnded_.wait_for(lock, kWithdrawWait, [this] { return !listening_; });
    }
  }

  const std::string& Where() const override { return text_; }

 private:
  // The accepting thread: the waiting instance is closed, the name is gone.
  void EndListening() {
    std::lock_guard lock(mutex_);
    CloseListeningLocked();
  }
  void CloseListeningLocked() {
    if (instance_ != INVALID_HANDLE_VALUE) {
      CloseHandle(instance_);
      instance_ = INVALID_HANDLE_VALUE;
    }
    listening_ = false;
    listenEnded_.notify_all();
  }

  HANDLE instance_;  // the accepting thread's: the instance that waits for the next client
  const HANDLE stopEvent_;
  const HANDLE connected_;  // the event of the waiting ConnectNamedPipe
  const std::wstring name_;
  const std::string text_;
  const std::string security_;  // SDDL of every instance
  std::string nextError_;       // the accepting thread's: why the next instance was not made
  std::mutex mutex_;
  std::thread::id acceptingThread_;      // guarded by mutex_
  bool listening_ = true;                // guarded by mutex_: an instance is held
  std::condition_variable listenEnded_;  // notified when listening_ becomes false
};

}  // namespace

std::unique_ptr<Listener> Listener::Publish(const std::string& serviceName,
                                            const Settings& settings, std::string& error) {
  const PipeName pipe = PipeNameOf(serviceName);
  if (!pipe.error.empty()) {
    error = pipe.error;
    return nullptr;
  }
  const std::string security = PipeSecurity(settings, error);
  if (security.empty()) return nullptr;
  const HANDLE first = MakeInstance(pipe.name, security, true, error);
  if (first == INVALID_HANDLE_VALUE) {
    error += " (" + pipe.text + ")";
    return nullptr;
  }
  const HANDLE stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  const HANDLE connected = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (stop == nullptr || connected == nullptr) {
    error = "CreateEvent: " + SystemErrorText(GetLastError());
    if (stop != nullptr) CloseHandle(stop);
    if (connected != nullptr) CloseHandle(connected);
    CloseHandle(first);
    return nullptr;
  }
  return std::make_unique<PipeListener>(first, stop, connected, pipe.name, pipe.text, security);
}

}  // namespace vyr::proglibs::ipc2
