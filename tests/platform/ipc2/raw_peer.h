// Peers written by hand for the runtime's tests: a raw end of a connection that sends chosen
// bytes (a Unix socket, or a named pipe's client end on Windows), and a fake server that sends a
// Hello and then only what the test sends.
//
// Every wait of a RawPeer is bounded (10 s), so that a failing run ends.
//
// Threading: one thread sends and one thread reads at a time, which may be two threads (on
// Windows each direction waits for an event of its own: with one event shared, the end of a
// read ended the wait of a write still pending, which was then sent again). Any thread may call
// Shutdown to end another's blocked send or read. FakeServer's accepting thread is joined by
// Accepted.
// Ownership: a RawPeer owns its socket or handle; a FakeServer owns its listener and the peer it
// accepted.
#pragma once

#if defined(_WIN32)
#include <windows.h>

#include "windows/identity.h"
#else
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "test_objects.h"
#include "vyr/proglibs/ipc2/settings.h"

namespace vyr::testing::ipc {

inline constexpr std::chrono::milliseconds kRawWait{10000};

#if defined(_WIN32)
inline constexpr bool kWindows = true;
// A named pipe has no half close: its end is all a peer can be shown.
inline constexpr bool kCanHalfClose = false;
#else
inline constexpr bool kWindows = false;
inline constexpr bool kCanHalfClose = true;
#endif

// Wine runs every process as one user and does not enforce FILE_FLAG_FIRST_PIPE_INSTANCE.
inline bool UnderWine() {
#if defined(_WIN32)
  const HMODULE ntdll = GetModuleHandleA("ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
  return false;
#endif
}

// Where the service `name` is published, in the words of the runtime's reports: the socket's
// path under the directory setting, or the pipe's name.
inline std::string AddressOf(const std::string& name) {
#if defined(_WIN32)
  return proglibs::ipc2::PipeNameOf(name).text;
#else
  const char* dir = std::getenv(proglibs::ipc2::settings::kDirectory);
  return std::string(dir != nullptr ? dir : "") + "/" + name;
#endif
}

// True while the service `name` is published: its socket file is there, or an instance of its
// pipe.
inline bool Published(const std::string& name) {
#if defined(_WIN32)
  // Waits 1 ms at most for a free instance; "none at all" is the only answer that says none.
  return WaitNamedPipeW(proglibs::ipc2::PipeNameOf(name).name.c_str(), 1) != 0 ||
         GetLastError() != ERROR_FILE_NOT_FOUND;
#else
  struct stat st {};
  return ::lstat(AddressOf(name).c_str(), &st) == 0;
#endif
}

class RawPeer {
 public:
#if defined(_WIN32)
  using Native = HANDLE;
  static inline const Native kNone = INVALID_HANDLE_VALUE;
#else
  using Native = int;
  static constexpr Native kNone = -1;
#endif

  RawPeer() = default;
  explicit RawPeer(Native native) : native_(native) {
#if defined(_WIN32)
    readEvent_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    writeEvent_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
#else
    timeval tv{static_cast<time_t>(kRawWait.count() / 1000), 0};
    ::setsockopt(native_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(native_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
#endif
  }
  ~RawPeer() { Close(); }
  RawPeer(const RawPeer&) = delete;
  RawPeer& operator=(const RawPeer&) = delete;

  bool Valid() const { return native_ != kNone; }
  Native Handle() const { return native_; }

  // Sends the first `size` bytes of `bytes` (all of them by default); true when all went.
  bool Send(const Bytes& bytes, std::size_t size = static_cast<std::size_t>(-1)) {
    size = std::min(size, bytes.size());
#if defined(_WIN32)
    std::size_t done = 0;
    while (done < size) {
      DWORD n = 0;
      if (!Io(false, const_cast<std::uint8_t*>(bytes.data()) + done, size - done, n)) return false;
      done += n;
    }
    return true;
#else
    std::size_t done = 0;
    while (done < size) {
      const ssize_t n = ::send(native_, bytes.data() + done, size - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
#endif
  }

  // Reads exactly `size` bytes; empty when they did not all come within the bound.
  Bytes ReadExactly(std::size_t size) {
    Bytes out(size);
    std::size_t done = 0;
    while (done < size) {
      const long n = ReadSome(out.data() + done, size - done);
      if (n <= 0) return {};
      done += static_cast<std::size_t>(n);
    }
    return out;
  }

  // Reads one frame header and its payload; gives the header, or nothing.
  Bytes ReadFrame() {
    const Bytes header = ReadExactly(16);
    if (header.size() != 16) return {};
    const auto length = static_cast<std::size_t>(IntAt(header));
    return ReadExactly(length).size() == length ? header : Bytes{};
  }

  // Reads until the peer closes; true when it did within the bound.
  bool ClosedByPeer() {
    std::uint8_t buffer[4096];
    const auto end = std::chrono::steady_clock::now() + kRawWait;
    while (std::chrono::steady_clock::now() < end) {
      const long n = ReadSome(buffer, sizeof buffer);
      if (n == 0) return true;
      if (n < 0) return false;
    }
    return false;
  }

  // True when bytes, or the end of the stream, arrive within `wait`; none is consumed. (The pipe
  // gives no readiness to wait for: it is looked at every 5 ms.)
  bool Readable(std::chrono::milliseconds wait) {
#if defined(_WIN32)
    const auto end = std::chrono::steady_clock::now() + wait;
    do {
      DWORD available = 0;
      if (!PeekNamedPipe(native_, nullptr, 0, nullptr, &available, nullptr)) return true;
      if (available > 0) return true;
      Sleep(5);
    } while (std::chrono::steady_clock::now() < end);
    return false;
#else
    pollfd p{native_, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(wait.count())) != 0;
#endif
  }

  // Ends writing; the peer reads the end of the stream and may still answer (POSIX only: see
  // kCanHalfClose).
  void ShutdownWrite() {
#if !defined(_WIN32)
    ::shutdown(native_, SHUT_WR);
#endif
  }

  // Ends both directions, and a send or read of ours that blocks in another thread.
  void Shutdown() {
#if defined(_WIN32)
    shut_ = true;
    CancelIoEx(native_, nullptr);
    if (server_) DisconnectNamedPipe(native_);
#else
    ::shutdown(native_, SHUT_RDWR);
#endif
  }

  void Close() {
    if (native_ == kNone) return;
#if defined(_WIN32)
    CloseHandle(native_);
    for (HANDLE* event : {&readEvent_, &writeEvent_}) {
      if (*event != nullptr) CloseHandle(*event);
      *event = nullptr;
    }
#else
    ::close(native_);
#endif
    native_ = kNone;
  }

#if defined(_WIN32)
  void MarkServerEnd() { server_ = true; }
#endif

 private:
  // Bytes read: > 0; 0 at the end of the stream; < 0 on failure or after the bound.
  long ReadSome(std::uint8_t* into, std::size_t size) {
#if defined(_WIN32)
    DWORD n = 0;
    if (!Io(true, into, size, n)) {
      const DWORD error = GetLastError();
      return error == ERROR_BROKEN_PIPE || error == ERROR_PIPE_NOT_CONNECTED ? 0 : -1;
    }
    return static_cast<long>(n);
#else
    for (;;) {
      const ssize_t n = ::recv(native_, into, size, 0);
      if (n >= 0) return static_cast<long>(n);
      if (errno == EINTR) continue;
      return errno == ECONNRESET ? 0 : -1;
    }
#endif
  }

#if defined(_WIN32)
  // One overlapped read or write, waited for within the bound; false with the last error set.
  // Its event is its direction's own: GetOverlappedResult takes a set event for the end of the
  // operation, and one still pending then gives success and no bytes.
  bool Io(bool read, std::uint8_t* at, std::size_t size, DWORD& n) {
    if (shut_) {
      SetLastError(ERROR_OPERATION_ABORTED);
      return false;
    }
    const HANDLE event = read ? readEvent_ : writeEvent_;
    OVERLAPPED overlapped{};
    overlapped.hEvent = event;
    ResetEvent(event);
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 20));
    const BOOL ok = read ? ReadFile(native_, at, chunk, nullptr, &overlapped)
                         : WriteFile(native_, at, chunk, nullptr, &overlapped);
    if (!ok && GetLastError() != ERROR_IO_PENDING) return false;
    if (WaitForSingleObject(event, static_cast<DWORD>(kRawWait.count())) != WAIT_OBJECT_0) {
      CancelIoEx(native_, &overlapped);
    }
    if (!GetOverlappedResult(native_, &overlapped, &n, TRUE)) return false;
    return true;
  }

  HANDLE readEvent_ = nullptr;
  HANDLE writeEvent_ = nullptr;
  std::atomic<bool> shut_{false};
  bool server_ = false;
#endif
  Native native_ = kNone;
};

// A raw client of the service `name`; not Valid when it could not connect.
inline std::unique_ptr<RawPeer> RawConnect(const std::string& name) {
#if defined(_WIN32)
  const proglibs::ipc2::PipeName pipe = proglibs::ipc2::PipeNameOf(name);
  const auto end = std::chrono::steady_clock::now() + kRawWait;
  for (;;) {
    HANDLE handle = CreateFileW(pipe.name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    if (handle != INVALID_HANDLE_VALUE) return std::make_unique<RawPeer>(handle);
    // Every instance taken: the service offers the next one as soon as it accepted.
    if (GetLastError() != ERROR_PIPE_BUSY || std::chrono::steady_clock::now() > end) {
      return std::make_unique<RawPeer>();
    }
    WaitNamedPipeW(pipe.name.c_str(), 100);
  }
#else
  const std::string path = AddressOf(name);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return std::make_unique<RawPeer>();
  }
  return std::make_unique<RawPeer>(fd);
#endif
}

inline Bytes Header(std::uint32_t length, std::uint8_t kind, std::uint32_t callId,
                    std::uint8_t reserved = 0, std::uint32_t outerCallId = 0) {
  return Cat(Cat(Cat(Int(static_cast<std::int32_t>(length)), Bytes{kind, reserved, 0, 0}),
                 Int(static_cast<std::int32_t>(callId))),
             Int(static_cast<std::int32_t>(outerCallId)));
}

// The Hello of a server of one module "test" with id 1: version 1, no checksum; with
// `streams`, the capabilities of a server that knows ordered streams (bit 0).
inline Bytes HelloFrame(bool streams = false) {
  Bytes hello = Cat(Cat(Cat(Cat(Int(1), Int(0)), Int(1)), Bytes{1}), Cat(Int(4), Text("test")));
  if (streams) hello = Cat(hello, Int(1));
  return Cat(Header(static_cast<std::uint32_t>(hello.size()), 1, 0), hello);
}

// A request frame of the ordered stream `key` (flag bit 0, the key's 8 bytes after the header).
inline Bytes StreamRequest(std::uint32_t callId, std::uint64_t key, const Bytes& request) {
  Bytes frame = Header(static_cast<std::uint32_t>(request.size()), 2, callId, 0x01);
  for (int i = 0; i < 8; ++i) frame.push_back(static_cast<std::uint8_t>(key >> (8 * i)));
  return Cat(frame, request);
}

// Sends one request frame; `outerCallId` names the call of ours that it is made while serving.
inline void SendRequest(RawPeer& peer, std::uint32_t callId, std::uint32_t outerCallId,
                        const Bytes& request) {
  ASSERT_TRUE(peer.Send(
      Cat(Header(static_cast<std::uint32_t>(request.size()), 2, callId, 0, outerCallId), request)));
}

// A listening end of the service `name` written by hand, that accepts nobody by itself. On
// Windows it offers one instance of the service's pipe at a time, and the next one as soon as
// a client was accepted, as the runtime's services do.
class RawListener {
 public:
  explicit RawListener(const std::string& name, int backlog = 4) : name_(name) {
#if defined(_WIN32)
    (void)backlog;
    pipe_ = proglibs::ipc2::PipeNameOf(name).name;
    pending_ = NewInstance();
    ok_ = pending_ != INVALID_HANDLE_VALUE;
#else
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const std::string path = AddressOf(name);
    address_.sun_family = AF_UNIX;
    std::strncpy(address_.sun_path, path.c_str(), sizeof address_.sun_path - 1);
    ok_ = ::bind(fd_, reinterpret_cast<const sockaddr*>(&address_), sizeof address_) == 0 &&
          ::listen(fd_, backlog) == 0;
#endif
  }
  ~RawListener() {
    Stop();
#if defined(_WIN32)
    if (pending_ != INVALID_HANDLE_VALUE) CloseHandle(pending_);
    CloseHandle(stop_);
#else
    for (const int fd : queued_) ::close(fd);
    ::close(fd_);
#endif
  }
  RawListener(const RawListener&) = delete;
  RawListener& operator=(const RawListener&) = delete;

  bool Ok() const { return ok_; }

  // The next client, within the bound; not Valid when none came or Stop was called.
  std::unique_ptr<RawPeer> Accept() {
#if defined(_WIN32)
    if (pending_ == INVALID_HANDLE_VALUE || stopped_) return std::make_unique<RawPeer>();
    OVERLAPPED overlapped{};
    overlapped.hEvent = stop_;
    bool connected = ConnectNamedPipe(pending_, &overlapped) != 0 ||
                     GetLastError() == ERROR_PIPE_CONNECTED;
    if (!connected && GetLastError() == ERROR_IO_PENDING) {
      // The connect signals the event as well: it ends the wait at the client or at Stop.
      WaitForSingleObject(stop_, static_cast<DWORD>(kRawWait.count()));
      DWORD ignored = 0;
      CancelIoEx(pending_, &overlapped);
      connected = GetOverlappedResult(pending_, &overlapped, &ignored, TRUE) != 0 && !stopped_;
      if (!stopped_) ResetEvent(stop_);
    }
    if (!connected) return std::make_unique<RawPeer>();
    auto peer = std::make_unique<RawPeer>(std::exchange(pending_, NewInstance()));
    peer->MarkServerEnd();
    return peer;
#else
    const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    return fd >= 0 ? std::make_unique<RawPeer>(fd) : std::make_unique<RawPeer>();
#endif
  }

  // Ends an Accept that waits in another thread.
  void Stop() {
#if defined(_WIN32)
    stopped_ = true;
    SetEvent(stop_);
#else
    ::shutdown(fd_, SHUT_RDWR);
#endif
  }

  // Takes clients until no more can wait: on POSIX the listen queue is full; on Windows every
  // instance of the pipe is taken by a client. True when it filled.
  bool FillQueue() {
#if defined(_WIN32)
    auto peer = RawConnect(name_);
    if (!peer->Valid()) return false;
    queued_.push_back(std::move(peer));
    return true;
#else
    for (int i = 0; i < 64; ++i) {
      const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (::connect(fd, reinterpret_cast<const sockaddr*>(&address_), sizeof address_) != 0) {
        const bool full = errno == EAGAIN;
        ::close(fd);
        return full;
      }
      queued_.push_back(fd);
    }
    return false;
#endif
  }

 private:
  std::string name_;
  bool ok_ = false;
#if defined(_WIN32)
  HANDLE NewInstance() {
    return CreateNamedPipeW(pipe_.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                            PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT |
                                PIPE_REJECT_REMOTE_CLIENTS,
                            PIPE_UNLIMITED_INSTANCES, 64 * 1024, 64 * 1024, 0, nullptr);
  }
  std::wstring pipe_;
  HANDLE pending_ = INVALID_HANDLE_VALUE;  // the instance that waits for a client
  HANDLE stop_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::atomic<bool> stopped_{false};
  std::vector<std::unique_ptr<RawPeer>> queued_;
#else
  int fd_ = -1;
  sockaddr_un address_{};
  std::vector<int> queued_;
#endif
};

// A server written by hand for the service `name`: it accepts one client and sends it the Hello
// of one module "test" with id 1 (one that knows streams with `streams`), and then does only
// what the test sends.
class FakeServer {
 public:
  explicit FakeServer(const std::string& name, bool streams = false) : listener_(name) {
    if (!listener_.Ok()) return;
    accepting_ = std::thread([this, streams] {
      peer_ = listener_.Accept();
      if (peer_->Valid()) peer_->Send(HelloFrame(streams));
    });
  }
  ~FakeServer() {
    listener_.Stop();
    if (accepting_.joinable()) accepting_.join();
  }
  bool Bound() const { return listener_.Ok(); }
  // The accepted client, once it connected.
  RawPeer& Accepted() {
    if (accepting_.joinable()) accepting_.join();
    return *peer_;
  }

 private:
  RawListener listener_;
  std::unique_ptr<RawPeer> peer_;
  std::thread accepting_;
};

}  // namespace vyr::testing::ipc
