// A live connection of the runtime, with the binding's stubs and proxies on it, and a peer whose
// bytes come from the input, cut into frames and sent as a peer would (a reply may name the
// oldest call of ours that is still open, a request may be nested in it). Three sides:
//
//   Server     a socketpair to the server end of a connection whose root stub serves a
//              service; the service calls its registered clients back.
//   Client     a socketpair to the client end; a caller thread calls the service's proxy.
//   Handshake  the client's ConnectToService against a listening socket, whose first bytes
//              (the Hello) come from the input.
//
// Every connection runs with a call timeout, a frame timeout and a small in-flight limit, so
// that a peer that never answers shows as a call that ends empty, not as a hang. Properties,
// beyond what the sanitizers catch: only DecodeError leaves a proxy; every call ends and the
// handshake returns within a bound; every connection is released within a bound once the peer
// is gone and our references are dropped (no cycle, no stuck thread); what the runtime sends is
// made of valid frames.
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "check.h"
#include "clientconnect.h"
#include "connection.h"
#include "frame.h"
#include "inputs.h"
#include "posix/socketstream.h"
#include "posix/runtimedir.h"
#include "settings.h"
#include "vyr/diagnostics/sink.h"
#include "vyr/iface/zorvane/interfacebrokers.h"
#include "vyr/iface/zorvane/zorvane.h"
#include "vyr/proglibs/ipc2/errors.h"
#include "vyr/proglibs/ipc2/iproxy.h"
#include "zorvaneprotocol.h"

namespace {

namespace ipc2 = vyr::proglibs::ipc2;
namespace zv = vyr::iface::zorvane;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

// How long a call, the handshake and the release of a connection may take at most. Far above
// the timeouts below, so that only a hang or a leak exceeds it, also on a loaded machine.
constexpr auto kBound = 5s;
constexpr auto kCallTimeout = 50ms;
constexpr auto kFrameTimeout = 200ms;
constexpr const char* kServiceName = "FUZZLIVE";

class QuietSink : public vyr::diagnostics::Sink {
 public:
  void Write(const vyr::diagnostics::Record&) override {}
};

ipc2::Settings ConnectionSettings(std::uint8_t knobs) {
  ipc2::Settings settings;
  settings.callTimeout = kCallTimeout;
  settings.frameTimeout = kFrameTimeout;
  settings.connectTimeout = 300ms;
  settings.maxInFlight = 1 + (knobs & 3);
  settings.maxFrameBytes = 64 * 1024;
  // Small enough that an input reaches it: the peer is held back, or a frame beyond it refused.
  constexpr std::size_t kConnectionBytes[] = {256, 2048, 16 * 1024, 256 * 1024};
  settings.maxConnectionBytes = kConnectionBytes[(knobs >> 5) & 3];
  return settings;
}

// The one place that knows how the runtime takes over a connected socket.
std::shared_ptr<ipc2::Connection> Over(int fd, ipc2::Connection::Side side, std::uint8_t knobs) {
  return ipc2::Connection::MakeConnected(side, ipc2::MakeSocketStream(fd), ipc2::PeerCredentials{},
                                         ConnectionSettings(knobs),
                                         ipc2::NumberModules({"zorvane", "datetime"}), {},
                                         "the fuzz peer's connection");
}

template <class T>
bool ReleasedWithin(const std::weak_ptr<T>& weak) {
  const auto deadline = Clock::now() + kBound;
  while (!weak.expired()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// One frame of the input.
struct PeerFrame {
  std::uint8_t flags;
  std::uint8_t callId;
  std::uint8_t outerCallId;
  const std::uint8_t* payload;
  std::size_t size;
};

// At most this many frames of an input are sent, which bounds the time an input takes.
constexpr std::size_t kMaxFrames = 64;

std::vector<PeerFrame> Frames(const std::uint8_t* data, std::size_t size) {
  std::vector<PeerFrame> frames;
  std::size_t at = 0;
  while (size - at >= 5 && frames.size() < kMaxFrames) {
    PeerFrame f{data[at], data[at + 1], data[at + 2], nullptr, 0};
    f.size = data[at + 3] | std::size_t{data[at + 4]} << 8;
    at += 5;
    if (f.size > size - at) f.size = size - at;
    f.payload = data + at;
    at += f.size;
    frames.push_back(f);
  }
  return frames;
}

// The input's end of a connection: sends the input's frames, and reads everything the runtime
// sends, checking that it is made of frames and noting the requests that want a reply.
class Peer {
 public:
  explicit Peer(int fd) : fd_(fd) {
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
    reader_ = std::thread([this] { ReadLoop(); });
  }
  ~Peer() {
    Close();
    reader_.join();
    ::close(fd_);
  }

  void Send(const PeerFrame& f) {
    std::uint32_t callId = f.callId;
    std::uint32_t outerCallId = f.outerCallId;
    if (f.flags & (vyr::fuzz::kLiveAnswer | vyr::fuzz::kLiveNested)) {
      const std::uint32_t open = OldestOpenRequest(f.flags & vyr::fuzz::kLiveAnswer);
      if (f.flags & vyr::fuzz::kLiveAnswer) callId = open;
      if (f.flags & vyr::fuzz::kLiveNested) outerCallId = open;
    }
    if (!(f.flags & vyr::fuzz::kLiveRaw)) {
      ipc2::FrameHeader header;
      header.length = static_cast<std::uint32_t>(f.size);
      header.kind = static_cast<ipc2::FrameKind>(f.flags & vyr::fuzz::kLiveKindMask);
      header.callId = callId;
      header.outerCallId = outerCallId;
      std::uint8_t bytes[ipc2::kFrameHeaderSize];
      ipc2::EncodeFrameHeader(header, bytes);
      Write(bytes, sizeof bytes);
    }
    Write(f.payload, f.size);
  }

  // Waits until the runtime has sent nothing for a moment, or a while has passed.
  void WaitQuiet() {
    std::unique_lock lock(mutex_);
    const auto deadline = Clock::now() + 300ms;
    for (;;) {
      const auto seen = received_;
      if (changed_.wait_for(lock, 5ms, [&] { return received_ != seen; })) {
        if (Clock::now() < deadline) continue;
      }
      return;
    }
  }

  // The peer goes away: both directions end.
  void Close() { ::shutdown(fd_, SHUT_RDWR); }

 private:
  // The call id of the oldest request of the runtime that wants a reply and has none yet;
  // `take` answers it. Waits a little for one to come.
  std::uint32_t OldestOpenRequest(bool take) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 20ms, [&] { return !open_.empty() || closed_; });
    if (open_.empty()) return 0;
    const std::uint32_t id = open_.front();
    if (take) open_.pop_front();
    return id;
  }

  // Once the runtime has not taken bytes for a while (it holds back at its bounds, or is gone),
  // the peer sends nothing more.
  void Write(const std::uint8_t* data, std::size_t size) {
    const auto deadline = Clock::now() + 500ms;
    while (size > 0 && !gaveUp_) {
      const ssize_t n = ::send(fd_, data, size, MSG_NOSIGNAL);
      if (n > 0) {
        data += n;
        size -= static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if ((n < 0 && errno != EAGAIN) || Clock::now() > deadline) {
        gaveUp_ = true;
        return;
      }
      pollfd p{fd_, POLLOUT, 0};
      ::poll(&p, 1, 10);
    }
  }

  void ReadLoop() {
    Bytes in;
    std::uint8_t chunk[4096];
    for (;;) {
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n == 0) break;
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN) break;
        pollfd p{fd_, POLLIN, 0};
        ::poll(&p, 1, 10);
        continue;
      }
      in.insert(in.end(), chunk, chunk + n);
      std::size_t at = 0;
      while (in.size() - at >= ipc2::kFrameHeaderSize) {
        const auto decoded = ipc2::DecodeFrameHeader(in.data() + at, 1u << 30);
        FUZZ_CHECK(decoded.error.empty());  // the runtime writes nothing but frames
        if (in.size() - at - ipc2::kFrameHeaderSize < decoded.header.length) break;
        at += ipc2::kFrameHeaderSize + decoded.header.length;
        if (decoded.header.kind == ipc2::FrameKind::Request && decoded.header.callId != 0) {
          std::lock_guard lock(mutex_);
          open_.push_back(decoded.header.callId);
        }
      }
      in.erase(in.begin(), in.begin() + static_cast<long>(at));
      std::lock_guard lock(mutex_);
      ++received_;
      changed_.notify_all();
    }
    std::lock_guard lock(mutex_);
    closed_ = true;
    changed_.notify_all();
  }

  const int fd_;
  bool gaveUp_ = false;  // the sending thread's own
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::uint32_t> open_;  // guarded by mutex_
  std::uint64_t received_ = 0;      // guarded by mutex_: reads that gave bytes
  bool closed_ = false;             // guarded by mutex_
};

zv::LogMessage Sample() {
  return zv::LogMessage(vyr::iface::datetime::DateTime::FromMicroseconds(1'766'000'000'000'000),
                        zv::LOGTYPE_PE, "PE-1", std::string("mri://fuzz"), std::nullopt,
                        std::nullopt);
}

// A service that calls its clients back, and counts the calls that run in it.
class Service : public zv::IZorvane {
 public:
  void registerMonitorClient(std::shared_ptr<zv::IMonitorClient> client,
                             const std::string&) override {
    Running running(active);
    if (!client) return;
    {
      std::lock_guard lock(mutex_);
      if (clients_.size() < 4) clients_.push_back(client);
    }
    client->deliverLogMessage(Sample());
  }
  bool getNextControllerError(zv::LogMessage& message) override {
    Running running(active);
    message = Sample();
    return true;
  }
  void signalServer() override {
    Running running(active);
    std::vector<std::shared_ptr<zv::IMonitorClient>> clients;
    {
      std::lock_guard lock(mutex_);
      clients = clients_;
    }
    for (const auto& c : clients) c->deliverLogMessage(Sample());
  }
  void Drop() {
    std::lock_guard lock(mutex_);
    clients_.clear();
  }
  bool IdleWithin() {
    const auto deadline = Clock::now() + kBound;
    while (active.load() != 0) {
      if (Clock::now() > deadline) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }

  std::atomic<int> active{0};

 private:
  struct Running {
    explicit Running(std::atomic<int>& n) : n_(n) { ++n_; }
    ~Running() { --n_; }
    std::atomic<int>& n_;
  };
  std::mutex mutex_;
  std::vector<std::shared_ptr<zv::IMonitorClient>> clients_;  // guarded by mutex_
};

class Client : public zv::IMonitorClient {
 public:
  void deliverLogMessage(const zv::LogMessage&) override { ++delivered; }
  std::atomic<int> delivered{0};
};

struct Pair {
  int ours = -1;
  int peers = -1;
};

Pair SocketPair() {
  int fds[2];
  FUZZ_CHECK(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0);
  return {fds[0], fds[1]};
}

const std::shared_ptr<zv::InterfaceBrokers>& Brokers() {
  static const auto brokers = zv::MakeInterfaceBrokers();
  return brokers;
}

void ServerSide(std::uint8_t knobs, const std::vector<PeerFrame>& frames) {
  const auto service = std::make_shared<Service>();
  std::weak_ptr<ipc2::Connection> weak;
  {
    const Pair pair = SocketPair();
    Peer peer(pair.peers);
    auto connection = Over(pair.ours, ipc2::Connection::Side::Server, knobs);
    weak = connection;
    void* const key = static_cast<zv::IZorvane*>(service.get());
    connection->Tables().AddRoot(
        Brokers()->zorvaneBroker->makeZorvaneStub(key, 0, connection, Brokers(), service), key,
        zv::kZorvaneInterfaceName);
    connection->SendFrame(ipc2::FrameKind::Hello,
                          *ipc2::EncodeHello("FUZZ", {"zorvane", "datetime"}));
    connection->Start();
    connection.reset();
    for (const auto& f : frames) peer.Send(f);
    peer.WaitQuiet();
    peer.Close();
  }
  FUZZ_CHECK(service->IdleWithin());  // every request it served ended
  service->Drop();
  FUZZ_CHECK(ReleasedWithin(weak));
}

void ClientSide(std::uint8_t knobs, const std::vector<PeerFrame>& frames) {
  std::weak_ptr<ipc2::Connection> weak;
  {
    const Pair pair = SocketPair();
    Peer peer(pair.peers);
    auto connection = Over(pair.ours, ipc2::Connection::Side::Client, knobs);
    weak = connection;
    connection->Start();
    auto proxy = std::dynamic_pointer_cast<zv::IZorvane>(connection->GetOrCreateProxy(
        0, [](int id, std::shared_ptr<ipc2::ConnectionHandler> handler) {
          return Brokers()->zorvaneBroker->makeZorvaneProxy(id, std::move(handler), Brokers());
        }));
    FUZZ_CHECK(proxy != nullptr);
    connection.reset();
    auto client = std::make_shared<Client>();
    auto calls = std::async(std::launch::async, [&] {
      // A proxy raises DecodeError for a reply that ends early, and nothing else.
      try {
        if (knobs & vyr::fuzz::kLiveRegister) proxy->registerMonitorClient(client, "fuzz");
      } catch (const ipc2::DecodeError&) {
      }
      try {
        zv::LogMessage error;
        if (knobs & vyr::fuzz::kLiveGetError) proxy->getNextControllerError(error);
      } catch (const ipc2::DecodeError&) {
      }
      try {
        if (knobs & vyr::fuzz::kLiveSignal) proxy->signalServer();
      } catch (const ipc2::DecodeError&) {
      }
    });
    for (const auto& f : frames) peer.Send(f);
    FUZZ_CHECK(calls.wait_for(kBound) == std::future_status::ready);  // every call ended
    calls.get();
    peer.WaitQuiet();
    proxy.reset();
    peer.Close();
  }
  FUZZ_CHECK(ReleasedWithin(weak));
}

void Handshake(const std::vector<PeerFrame>& frames) {
  const ipc2::PathResult path = ipc2::SocketPathOf(kServiceName);
  FUZZ_CHECK(path.error.empty());
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  FUZZ_CHECK(listener >= 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.path.c_str(), path.path.size() + 1);
  ::unlink(path.path.c_str());
  FUZZ_CHECK(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0);
  FUZZ_CHECK(::listen(listener, 4) == 0);

  std::weak_ptr<ipc2::Connection> weak;
  {
    auto connecting = std::async(std::launch::async, [] {
      return ipc2::ConnectToService(kServiceName, "", {"zorvane", "datetime"}, {});
    });
    pollfd p{listener, POLLIN, 0};
    FUZZ_CHECK(::poll(&p, 1, static_cast<int>(kBound / 1ms)) == 1);
    const int accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    FUZZ_CHECK(accepted >= 0);
    Peer peer(accepted);
    for (const auto& f : frames) peer.Send(f);
    FUZZ_CHECK(connecting.wait_for(kBound) == std::future_status::ready);  // it gave up in time
    auto connection = connecting.get();
    FUZZ_CHECK(connection != nullptr);
    weak = connection;
    if (connection->IsConnected()) {
      // One call over what the handshake made, answered or not by what the input sent next.
      auto proxy = std::dynamic_pointer_cast<zv::IZorvane>(connection->GetOrCreateProxy(
          0, [](int id, std::shared_ptr<ipc2::ConnectionHandler> handler) {
            return Brokers()->zorvaneBroker->makeZorvaneProxy(id, std::move(handler),
                                                              Brokers());
          }));
      connection.reset();
      auto call = std::async(std::launch::async, [&] { proxy->signalServer(); });
      FUZZ_CHECK(call.wait_for(kBound) == std::future_status::ready);
      call.get();
    }
    connection.reset();
    peer.Close();
  }
  ::close(listener);
  ::unlink(path.path.c_str());
  FUZZ_CHECK(ReleasedWithin(weak));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // A private socket directory, and settings that let the handshake give up soon.
  static char dir[] = "/tmp/vyr-fuzz-live-XXXXXX";
  FUZZ_CHECK(::mkdtemp(dir) != nullptr);
  std::atexit([] { ::rmdir(dir); });  // empty by then: each input removes its socket
  ::setenv("VYR_IPC_DIR", dir, 1);
  ::setenv("VYR_IPC_CONNECT_TIMEOUT_MS", "300", 1);
  ::setenv("VYR_IPC_CALL_TIMEOUT_MS", std::to_string(kCallTimeout.count()).c_str(), 1);
  ::setenv("VYR_IPC_FRAME_TIMEOUT_MS", std::to_string(kFrameTimeout.count()).c_str(), 1);
  ::setenv("VYR_IPC_MAX_IN_FLIGHT", "2", 1);
  ::setenv("VYR_IPC_MAX_THREADS", "8", 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static QuietSink sink;
  static vyr::diagnostics::ScopedSink quiet(sink);
  if (size < 2) return 0;
  using vyr::fuzz::LiveMode;
  const auto mode = static_cast<LiveMode>(data[0] % static_cast<std::uint8_t>(LiveMode::Count));
  const std::uint8_t knobs = data[1];
  const auto frames = Frames(data + 2, size - 2);
  switch (mode) {
    case LiveMode::Server: ServerSide(knobs, frames); break;
    case LiveMode::Client: ClientSide(knobs, frames); break;
    case LiveMode::Handshake: Handshake(frames); break;
    case LiveMode::Count: break;
  }
  return 0;
}
