// The live connection: leader/follower reading, calls, workers and loss.
#include "connection.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <system_error>
#include <thread>

#include "poller.h"
#include "report.h"
#include "serve.h"
#include "vyr/proglibs/ipc2/bytestream.h"
#include "vyr/proglibs/ipc2/connector.h"
#include "vyr/proglibs/ipc2/errors.h"

namespace vyr::proglibs::ipc2 {

namespace {

// Small, and not cleared: with a thousand connections their buffers are most of a server's
// memory. A payload of half the buffer or more is read straight into its message.
constexpr std::size_t kBufferSize = 16 * 1024;
constexpr int kMaxIdleWorkers = 1;  // per connection; more start when needed
// An idle worker holds its connection; it ends after this long without work, so that a
// connection that its program dropped closes (a client's, which nothing else reads).
constexpr std::chrono::seconds kIdleWorkerLinger{1};
constexpr std::size_t kMaxRememberedTimeouts = 4096;

// The requests this thread serves, innermost first: a Send made while serving one of them on
// the same connection names it as its outer call.
struct Serving {
  const void* connection;
  std::uint32_t callId;
  const Serving* outer;
};
thread_local const Serving* tlsServing = nullptr;

std::uint32_t OuterCallOn(const void* connection) {
  for (const Serving* s = tlsServing; s != nullptr; s = s->outer) {
    if (s->connection == connection) return s->callId;
  }
  return 0;
}

}  // namespace

std::shared_ptr<Connection> Connection::MakeUnconnected(Side side, std::string description) {
  return std::shared_ptr<Connection>(new Connection(side, -1, {}, Settings{}, {}, {},
                                                    std::move(description)));
}

std::shared_ptr<Connection> Connection::MakeConnected(Side side, int fd, PeerCredentials peer,
                                                      Settings settings,
                                                      std::map<std::string, std::uint8_t> modules,
                                                      std::weak_ptr<IReceiver> receiver,
                                                      std::string description) {
  return std::shared_ptr<Connection>(new Connection(side, fd, peer, std::move(settings),
                                                    std::move(modules), std::move(receiver),
                                                    std::move(description)));
}

Connection::Connection(Side side, int fd, PeerCredentials peer, Settings settings,
                       std::map<std::string, std::uint8_t> modules,
                       std::weak_ptr<IReceiver> receiver, std::string description)
    : side_(side),
      fd_(fd),
      peer_(peer),
      settings_(std::move(settings)),
      modules_(std::move(modules)),
      receiver_(std::move(receiver)),
      description_(std::move(description)),
      connected_(fd >= 0),
      open_(fd >= 0) {
  if (fd >= 0) buffer_ = std::make_unique_for_overwrite<std::uint8_t[]>(kBufferSize);
  if (fd < 0) tables_.Close();
  if (fd >= 0 && settings_.callTimeout.count() > 0) {
    // A peer that reads nothing for the call timeout holds no writer longer: the write fails
    // and, a frame being half written, the connection is lost.
    timeval limit{};
    limit.tv_sec = static_cast<time_t>(settings_.callTimeout.count() / 1000);
    limit.tv_usec = static_cast<suseconds_t>(settings_.callTimeout.count() % 1000 * 1000);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  }
}

Connection::~Connection() {
  if (pollToken_ != 0) Poller::Instance().Unregister(fd_, pollToken_);
  if (fd_ >= 0) ::close(fd_);
}

void Connection::Start() {
  if (fd_ < 0) return;
  std::lock_guard lock(mutex_);
  if (side_ == Side::Client) {
    // Armed from the start: a callback may come before the client's first call.
    pollToken_ = Poller::Instance().Register(fd_, weak_from_this());
    armed_ = true;
  } else {
    EnsureReaderLocked();
  }
}

void Connection::Close() { Lose(""); }

void Connection::OnReadable() {
  std::lock_guard lock(mutex_);
  armed_ = false;
  if (!open_ || leader_) return;  // the leader reads it, and arms again when it leaves
  readable_ = true;
  EnsureReaderLocked();
}

void Connection::Tick() {
  std::lock_guard lock(mutex_);
  const bool attend = unattended_;
  tickDue_ = false;
  unwatched_ = false;
  unattended_ = false;
  if (!open_ || leader_) return;  // the leader watches again when it leaves
  if (attend) {
    EnsureReaderLocked();  // a request runs long: a follower reads meanwhile
  } else if (!armed_ && pollToken_ != 0) {
    armed_ = true;
    Poller::Instance().Arm(fd_, pollToken_);
  }
}

// ---- ConnectionHandler

std::shared_ptr<ByteStream> Connection::Allocate(int size) {
  if (size < 0) throw EncodeError("Allocate: negative size " + std::to_string(size));
  return std::make_shared<ByteStream>(static_cast<std::size_t>(size));
}

void Connection::Free(std::shared_ptr<ByteStream>) {
  // Streams are shared references: the last holder frees the memory.
}

std::uint8_t Connection::GetModuleId(const std::string& moduleName) {
  const auto it = modules_.find(moduleName);
  if (it != modules_.end()) return it->second;
  // A handler that never connected was reported once already; it has no modules.
  if (fd_ >= 0) {
    VYR_IPC_REPORT("vyr::proglibs::ipc2::ConnectionHandler::GetModuleId",
                   "Module \"%s\" is not served on %s; its requests carry module id 0",
                   moduleName.c_str(), description_.c_str());
  }
  return 0;
}

bool Connection::IsServer() const { return side_ == Side::Server; }

std::shared_ptr<IStub> Connection::GetStub(int objectId) { return tables_.GetStub(objectId); }

std::shared_ptr<IStub> Connection::GetOrCreateStub(void* objectKey,
                                                   const std::string& interfaceName,
                                                   StubFactory factory) {
  return tables_.GetOrCreateStub(objectKey, interfaceName, factory, shared_from_this());
}

std::shared_ptr<IProxy> Connection::GetOrCreateProxy(int objectId, ProxyFactory factory) {
  return tables_.GetOrCreateProxy(objectId, factory, shared_from_this());
}

void Connection::RemoveProxy(int objectId) { tables_.RemoveProxy(objectId); }

void Connection::DecreaseStubReferenceCount(std::shared_ptr<IStub> stub, int count,
                                            const std::string&) {
  std::shared_ptr<IStub> removed = tables_.DecreaseStubReferenceCount(stub, count);
  stub.reset();
  removed.reset();  // the stub, and maybe the object it served, go here, outside the lock
}

bool Connection::IsConnected() const { return connected_.load(std::memory_order_acquire); }

PeerCredentials Connection::GetPeerCredentials() const { return peer_; }

void Connection::OnDisconnected(std::function<void()> callback) {
  if (!callback) return;
  {
    std::lock_guard lock(mutex_);
    if (open_) {
      deathNotices_.push_back(std::move(callback));
      return;
    }
  }
  callback();
}

// ---- Calls

std::shared_ptr<ByteStream> Connection::Send(std::shared_ptr<ByteStream> request,
                                             bool waitForReply) {
  if (!request) return nullptr;
  if (request->Size() > settings_.maxFrameBytes) {
    VYR_IPC_REPORT("vyr::proglibs::ipc2::ConnectionHandler::Send",
                   "Request of %zu bytes on %s exceeds the frame limit of %zu bytes; not sent",
                   request->Size(), description_.c_str(), settings_.maxFrameBytes);
    return nullptr;
  }
  Call call;
  const std::uint32_t outer = OuterCallOn(this);
  std::unique_lock lock(mutex_);
  if (!open_) return nullptr;
  std::uint32_t id = 0;
  do {
    id = nextCallId_++;
    if (nextCallId_ == 0) nextCallId_ = 1;
  } while (calls_.count(id) != 0);
  if (waitForReply) {
    call.id = id;
    call.hasDeadline = settings_.callTimeout.count() > 0;
    call.deadline = std::chrono::steady_clock::now() + settings_.callTimeout;
    calls_[id] = &call;
  }
  lock.unlock();

  const auto bytes = request->Bytes();
  if (!WriteFrame(FrameKind::Request, waitForReply ? id : 0, outer, bytes.data(), bytes.size())) {
    Lose("");  // the peer is gone; the reader tells no more than that
  }
  if (!waitForReply) return nullptr;
  lock.lock();
  return Wait(call, lock);
}

std::shared_ptr<ByteStream> Connection::Wait(Call& call, std::unique_lock<std::mutex>& lock) {
  for (;;) {
    // Queued requests of the peer run even when the reply came already: a request sent without
    // waiting may well precede the reply. While queued they count as in flight (a peer cannot
    // queue without bound); once this thread runs one, no longer, so that a call made while
    // serving it finds the socket read.
    if (!call.nested.empty() && open_) {
      Frame frame = std::move(call.nested.front());
      call.nested.pop_front();
      --inFlight_;
      EnsureReaderLocked();
      lock.unlock();
      RunRequest(std::move(frame));
      lock.lock();
      continue;
    }
    if (call.done) break;
    if (!open_) break;
    if (!leader_ && CanLeadLocked()) {
      leader_ = true;
      readable_ = false;
      if (armed_) {
        // Our request is out; while the peer serves it, the Poller stops watching, so that our
        // reply wakes only us.
        armed_ = false;
        Poller::Instance().Disarm(fd_, pollToken_);
      }
      lock.unlock();
      Lead(&call);
      lock.lock();
      continue;
    }
    call.waiting = true;
    if (call.hasDeadline) {
      if (call.cv.wait_until(lock, call.deadline) == std::cv_status::timeout && !call.done &&
          call.nested.empty()) {
        call.done = true;
        call.timedOut = true;
      }
    } else {
      call.cv.wait(lock);
    }
    call.waiting = false;
  }
  calls_.erase(call.id);
  std::shared_ptr<ByteStream> reply = std::move(call.reply);
  if (call.timedOut) {
    reply.reset();
    if (timedOut_.size() >= kMaxRememberedTimeouts) timedOut_.erase(timedOut_.begin());
    timedOut_.insert(call.id);
  }
  EnsureReaderLocked(true);
  lock.unlock();
  if (call.timedOut) {
    VYR_IPC_REPORT("vyr::proglibs::ipc2::ConnectionHandler::Send",
                   "A call on %s had no reply within %lld ms; it gets an empty reply",
                   description_.c_str(), static_cast<long long>(settings_.callTimeout.count()));
  }
  return reply;
}

bool Connection::CanLeadLocked() const { return open_ && inFlight_ < settings_.maxInFlight; }

void Connection::StepDownLocked(bool byCaller) {
  leader_ = false;
  EnsureReaderLocked(byCaller);
}

void Connection::StepDownLazilyLocked() {
  leader_ = false;
  for (auto& [id, call] : calls_) {
    if (call->waiting && !call->done) {
      call->cv.notify_one();
      return;
    }
  }
  if (!unattended_) {
    unattended_ = true;
    WatchLocked();
  }
}

void Connection::WatchLocked() {
  // One Tick handles whatever is due when it comes: one entry in the Poller's list is enough,
  // however many requests ran since the last one.
  if (tickDue_) return;
  tickDue_ = true;
  Poller::Instance().Watch(weak_from_this());
}

void Connection::EnsureReaderLocked(bool byCaller) {
  if (!open_ || leader_ || !CanLeadLocked()) return;
  // A caller waiting for its reply reads best: it then takes its own reply off the socket.
  for (auto& [id, call] : calls_) {
    if (call->waiting && !call->done) {
      call->cv.notify_one();
      return;
    }
  }
  const bool work = side_ == Side::Server || readable_ || bufferBegin_ != bufferEnd_ ||
                    !requests_.empty();
  if (!work) {
    // An idle client: the Poller tells when the server sends something. After a call of ours
    // it arms the socket within a millisecond, unless our next call takes the socket over
    // before (no system call then); after serving the server's request, at once, since the
    // server may well send the next one now.
    if (armed_ || pollToken_ == 0) return;
    if (!byCaller) {
      armed_ = true;
      Poller::Instance().Arm(fd_, pollToken_);
    } else if (!unwatched_) {
      unwatched_ = true;
      WatchLocked();
    }
    return;
  }
  WakeWorkerLocked();
}

void Connection::WorkerLoop() {
  std::unique_lock lock(mutex_);
  --startingWorkers_;
  for (;;) {
    if (!open_) break;
    if (!requests_.empty()) {
      Frame frame = std::move(requests_.front());
      requests_.pop_front();
      EnsureReaderLocked();  // more queued requests or reading: another worker takes them
      lock.unlock();
      RunRequest(std::move(frame));
      lock.lock();
      --inFlight_;
      EnsureReaderLocked();
      continue;
    }
    if (!leader_ && CanLeadLocked() &&
        (side_ == Side::Server || readable_ || bufferBegin_ != bufferEnd_)) {
      leader_ = true;
      readable_ = false;
      lock.unlock();
      Lead(nullptr);
      lock.lock();
      continue;
    }
    if (!leader_) EnsureReaderLocked();
    if (idleWorkers_ - wakeTickets_ >= kMaxIdleWorkers) break;
    ++idleWorkers_;
    const bool woken = workerCv_.wait_for(lock, kIdleWorkerLinger,
                                          [this] { return wakeTickets_ > 0 || !open_; });
    --idleWorkers_;
    if (!woken) break;
    if (wakeTickets_ > 0) --wakeTickets_;
  }
}

// ---- Reading

void Connection::Lead(Call* mine) {
  for (;;) {
    bool mayBlock = true;
    if (mine == nullptr && side_ == Side::Client) {
      // A client's worker blocks only while callers wait; otherwise the Poller watches.
      std::lock_guard lock(mutex_);
      mayBlock = std::any_of(calls_.begin(), calls_.end(),
                             [](const auto& entry) { return !entry.second->done; });
    }
    Frame frame;
    std::string error;
    switch (ReadFrame(frame, mayBlock, mine, error)) {
      case ReadResult::Frame:
        break;
      case ReadResult::WouldBlock: {
        std::lock_guard lock(mutex_);
        StepDownLocked();
        return;
      }
      case ReadResult::TimedOut: {
        std::lock_guard lock(mutex_);
        if (!mine->done) {
          mine->done = true;
          mine->timedOut = true;
        }
        StepDownLocked();
        return;
      }
      case ReadResult::Closed:
        Lose("");
        return;
      case ReadResult::Failed:
        Lose(error);
        return;
    }

    std::unique_lock lock(mutex_);
    if (!open_) return;
    const FrameHeader& h = frame.header;
    switch (h.kind) {
      case FrameKind::Reply:
      case FrameKind::Error: {
        const auto it = calls_.find(h.callId);
        if (it == calls_.end()) {
          if (timedOut_.erase(h.callId) != 0) continue;  // a late reply: discarded
          lock.unlock();
          Lose("reply to call id " + std::to_string(h.callId) + ", which was never made");
          return;
        }
        Call* call = it->second;
        if (call->done) continue;  // timed out a moment ago
        call->done = true;
        if (h.kind == FrameKind::Reply) call->reply = std::move(frame.payload);
        if (call == mine) {
          StepDownLocked(true);
          return;
        }
        call->cv.notify_one();
        continue;
      }
      case FrameKind::Request: {
        if (h.outerCallId != 0) {
          const auto it = calls_.find(h.outerCallId);
          if (it != calls_.end() && !it->second->done) {
            Call* call = it->second;
            if (call == mine) {  // made while serving our own call: we run it
              StepDownLocked(true);
              lock.unlock();
              RunRequest(std::move(frame));
              return;
            }
            ++inFlight_;
            call->nested.push_back(std::move(frame));
            call->cv.notify_one();
            if (!CanLeadLocked()) {
              leader_ = false;  // too many in flight: reading stops until one finishes
              return;
            }
            continue;
          }
        }
        ++inFlight_;
        if (mine != nullptr) {
          // A caller keeps to its own call; a worker serves this request.
          requests_.push_back(std::move(frame));
          WakeWorkerLocked();
          if (!CanLeadLocked()) {
            leader_ = false;  // too many in flight: reading stops until one finishes
            return;
          }
          continue;
        }
        StepDownLazilyLocked();
        lock.unlock();
        RunRequest(std::move(frame));
        lock.lock();
        --inFlight_;
        unattended_ = false;
        return;  // the worker's loop reads on, unless another thread took over
      }
      case FrameKind::Hello:
        lock.unlock();
        Lose("a Hello frame in the middle of the connection");
        return;
    }
  }
}

void Connection::WakeWorkerLocked() {
  if (idleWorkers_ - wakeTickets_ > 0) {
    ++wakeTickets_;
    workerCv_.notify_one();
  } else if (startingWorkers_ == 0) {
    try {
      std::thread([self = shared_from_this()] { self->WorkerLoop(); }).detach();
      ++startingWorkers_;
    } catch (const std::system_error& e) {
      VYR_IPC_REPORT("vyr::proglibs::ipc2::Connection::WakeWorkerLocked",
                     "Cannot start a thread for %s: %s", description_.c_str(), e.what());
    }
  }
}

Connection::ReadResult Connection::Fill(std::size_t wanted, bool mayBlock, const Call* mine) {
  if (kBufferSize - bufferBegin_ < wanted) {
    std::memmove(buffer_.get(), buffer_.get() + bufferBegin_, bufferEnd_ - bufferBegin_);
    bufferEnd_ -= bufferBegin_;
    bufferBegin_ = 0;
  }
  // The deadline of the caller's own call bounds its wait here (only at a frame boundary: a
  // frame begun is read to its end).
  const bool hasDeadline = mine != nullptr && mine->hasDeadline;
  while (bufferEnd_ - bufferBegin_ < wanted) {
    if (hasDeadline) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          mine->deadline - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      const int ready = ::poll(&p, 1, static_cast<int>(std::max<long long>(0, left.count())));
      if (ready == 0) return ReadResult::TimedOut;
      if (ready < 0 && errno != EINTR) return ReadResult::Failed;
    }
    // Only a reader at a frame boundary may find nothing; the rest of a frame begun is waited for.
    const bool blocking = mayBlock || bufferEnd_ != bufferBegin_;
    const ssize_t n = ::recv(fd_, buffer_.get() + bufferEnd_, kBufferSize - bufferEnd_,
                             blocking ? 0 : MSG_DONTWAIT);
    if (n > 0) {
      bufferEnd_ += static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0) return ReadResult::Closed;
    if (errno == EINTR) continue;
    if (!blocking && (errno == EAGAIN || errno == EWOULDBLOCK)) return ReadResult::WouldBlock;
    return ReadResult::Closed;  // reset, or shut down by our own Lose
  }
  return ReadResult::Frame;
}

Connection::ReadResult Connection::ReadFrame(Frame& frame, bool mayBlock, const Call* mine,
                                             std::string& error) {
  ReadResult r = Fill(kFrameHeaderSize, mayBlock, mine);
  if (r != ReadResult::Frame) {
    if (r == ReadResult::Closed && bufferEnd_ != bufferBegin_) {
      error = "the peer closed the connection in the middle of a frame header";
      return ReadResult::Failed;
    }
    return r;
  }
  const DecodedHeader decoded =
      DecodeFrameHeader(buffer_.get() + bufferBegin_, settings_.maxFrameBytes);
  if (!decoded.error.empty()) {
    error = decoded.error;
    return ReadResult::Failed;
  }
  bufferBegin_ += kFrameHeaderSize;
  frame.header = decoded.header;
  const std::size_t length = decoded.header.length;  // checked against the limit above
  frame.payload = std::make_shared<ByteStream>(length);
  const std::size_t buffered = std::min(length, bufferEnd_ - bufferBegin_);
  frame.payload->Write(buffer_.get() + bufferBegin_, buffered);
  bufferBegin_ += buffered;
  std::size_t missing = length - buffered;
  if (missing == 0) return ReadResult::Frame;
  if (missing < kBufferSize / 2) {
    r = Fill(missing, true, nullptr);
    if (r != ReadResult::Frame) {
      error = "the peer closed the connection in the middle of a frame";
      return ReadResult::Failed;
    }
    frame.payload->Write(buffer_.get() + bufferBegin_, missing);
    bufferBegin_ += missing;
    return ReadResult::Frame;
  }
  // A large payload is read straight into its message.
  std::uint8_t* at = frame.payload->Extend(missing);
  while (missing > 0) {
    const ssize_t n = ::recv(fd_, at, missing, 0);
    if (n > 0) {
      at += n;
      missing -= static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      error = "the peer closed the connection in the middle of a frame";
      return ReadResult::Failed;
    }
  }
  return ReadResult::Frame;
}

// ---- Serving

void Connection::RunRequest(Frame frame) {
  std::shared_ptr<Connection> self = shared_from_this();
  const Serving serving{this, frame.header.callId, tlsServing};
  tlsServing = &serving;
  std::shared_ptr<ByteStream> reply;
  int objectId = -1;
  if (frame.payload->Size() >= 4) {
    const auto b = frame.payload->Bytes();
    objectId = static_cast<std::int32_t>(std::uint32_t{b[0]} | std::uint32_t{b[1]} << 8 |
                                         std::uint32_t{b[2]} << 16 | std::uint32_t{b[3]} << 24);
  }
  try {
    if (std::shared_ptr<IReceiver> receiver = receiver_.lock()) {
      receiver->LogCall(self, objectId);
      reply = receiver->Receive(frame.payload, self);
    } else {
      reply = ServeRequest(frame.payload, self);
    }
  } catch (const std::exception& e) {
    reply.reset();
    VYR_IPC_REPORT("vyr::proglibs::ipc2::Connection::RunRequest",
                   "A request for object id %d on %s failed: %s", objectId, description_.c_str(),
                   e.what());
  } catch (...) {
    reply.reset();
    VYR_IPC_REPORT("vyr::proglibs::ipc2::Connection::RunRequest",
                   "A request for object id %d on %s failed with an unknown exception", objectId,
                   description_.c_str());
  }
  tlsServing = serving.outer;
  if (frame.header.callId == 0) return;  // nobody waits for a reply
  if (reply && reply->Size() > settings_.maxFrameBytes) {
    VYR_IPC_REPORT("vyr::proglibs::ipc2::Connection::RunRequest",
                   "The reply of %zu bytes for object id %d on %s exceeds the frame limit",
                   reply->Size(), objectId, description_.c_str());
    reply.reset();
  }
  bool written = false;
  if (reply) {
    const auto bytes = reply->Bytes();
    written = WriteFrame(FrameKind::Reply, frame.header.callId, 0, bytes.data(), bytes.size());
  } else {
    written = WriteFrame(FrameKind::Error, frame.header.callId, 0, nullptr, 0);
  }
  if (!written) Lose("");
}

bool Connection::SendFrame(FrameKind kind, const ByteStream& payload) {
  const auto bytes = payload.Bytes();
  return WriteFrame(kind, 0, 0, bytes.data(), bytes.size());
}

bool Connection::WriteFrame(FrameKind kind, std::uint32_t callId, std::uint32_t outerCallId,
                            const std::uint8_t* data, std::size_t size) {
  if (fd_ < 0) return false;
  std::uint8_t header[kFrameHeaderSize];
  EncodeFrameHeader({static_cast<std::uint32_t>(size), kind, callId, outerCallId}, header);
  iovec iov[2] = {{header, kFrameHeaderSize}, {const_cast<std::uint8_t*>(data), size}};
  msghdr msg{};
  msg.msg_iov = iov;
  msg.msg_iovlen = size == 0 ? 1 : 2;
  std::lock_guard lock(writeMutex_);
  std::size_t left = kFrameHeaderSize + size;
  while (left > 0) {
    const ssize_t n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        VYR_IPC_REPORT("vyr::proglibs::ipc2::ConnectionHandler::Send",
                       "The peer of %s read nothing for %lld ms; the connection is closed",
                       description_.c_str(),
                       static_cast<long long>(settings_.callTimeout.count()));
      }
      return false;
    }
    left -= static_cast<std::size_t>(n);
    std::size_t done = static_cast<std::size_t>(n);
    while (done > 0 && msg.msg_iovlen > 0) {
      if (done >= msg.msg_iov->iov_len) {
        done -= msg.msg_iov->iov_len;
        ++msg.msg_iov;
        --msg.msg_iovlen;
      } else {
        msg.msg_iov->iov_base = static_cast<std::uint8_t*>(msg.msg_iov->iov_base) + done;
        msg.msg_iov->iov_len -= done;
        done = 0;
      }
    }
  }
  return true;
}

// ---- Loss

void Connection::Lose(const std::string& reason) {
  std::vector<std::function<void()>> notices;
  std::deque<Frame> dropped;
  {
    std::lock_guard lock(mutex_);
    if (!open_) return;
    open_ = false;
    connected_.store(false, std::memory_order_release);
    for (auto& [id, call] : calls_) {
      call->done = true;
      call->reply.reset();
      call->cv.notify_one();
    }
    workerCv_.notify_all();
    notices.swap(deathNotices_);
    dropped.swap(requests_);
  }
  // Wakes a thread blocked in read or write; the descriptor closes with the last reference.
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
  if (!reason.empty()) {
    VYR_IPC_REPORT("vyr::proglibs::ipc2::Connection::Lose", "Connection %s closed: %s",
                   description_.c_str(), reason.c_str());
  }
  dropped.clear();
  std::vector<std::shared_ptr<IStub>> stubs = tables_.Close();
  stubs.clear();  // outside every lock: the served objects may go with them
  for (auto& notice : notices) {
    try {
      notice();
    } catch (...) {
      VYR_IPC_REPORT("vyr::proglibs::ipc2::Connection::Lose",
                     "A death notice of %s raised an exception; ignored", description_.c_str());
    }
  }
  if (std::shared_ptr<Connection> self = weak_from_this().lock()) {
    if (std::shared_ptr<IReceiver> receiver = receiver_.lock()) receiver->Disconnected(self);
  }
}

}  // namespace vyr::proglibs::ipc2
