// The live connection: the reading role, calls, loss.
#include "connection.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <optional>

#include "budget.h"
#include "report.h"
#include "serve.h"
#include "vyr/proglibs/ipc2/bytestream.h"
#include "vyr/proglibs/ipc2/connector.h"
#include "vyr/proglibs/ipc2/errors.h"

namespace vyr::proglibs::ipc2 {

namespace {

constexpr const char* kSend = "vyr::proglibs::ipc2::ConnectionHandler::Send";
constexpr const char* kLose = "vyr::proglibs::ipc2::Connection::Lose";

// Small, and not cleared: with a thousand connections their buffers are a good part of a
// server's memory. A payload of half the buffer or more is read straight into its message.
constexpr std::size_t kBufferSize = 16 * 1024;
// A payload up to this size is allocated when its header arrives; a larger one grows as its
// bytes arrive (doubling), so a peer that announces a large frame and sends little of it makes
// us hold little. A completed large frame is copied once into its message: for that moment it
// is held twice.
constexpr std::size_t kDirectBytes = 1u << 20;
// A pool thread reads only what is there.
constexpr TimePoint kNoWait{};
// After a caller read its own reply, the connection rests this long before it is armed in the
// watcher, so that back-to-back calls take the reading over without a system call. A request
// or a hang-up of the peer in that moment is noticed that much later (or by the next call).
constexpr std::chrono::milliseconds kRest{1};
// The most bytes a pool thread running a burst holds back of its own writes before it writes
// them (half the outgoing queue's bound, when that is smaller): about eight frames of a log
// entry. Larger, the two ends take turns, each idle while the other runs its whole burst;
// smaller, each frame costs a system call again (measured with zorvane_delivery_bench).
constexpr std::size_t kDeferBytes = 1024;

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

std::string Ms(std::chrono::milliseconds ms) { return std::to_string(ms.count()) + " ms"; }

// Asynchronous calls outstanding in the process, against VYR_IPC_MAX_TOTAL_ASYNC_CALLS.
std::atomic<int> totalAsync{0};
bool TakeAsyncSlot() {
  static const int limit = Settings::ReadProcessWide().maxTotalAsyncCalls;
  int now = totalAsync.load();
  do {
    if (now >= limit) return false;
  } while (!totalAsync.compare_exchange_weak(now, now + 1));
  return true;
}
void GiveAsyncSlot() { totalAsync.fetch_sub(1); }

// A proxy's release: object id, module id, method id, and the count of references released.
constexpr std::size_t kReleaseSize = 4 + 1 + 4 + 4;

// A reply handler that only lets the reply go (a release's).
void DropReply(std::shared_ptr<ByteStream>) {}

}  // namespace

std::shared_ptr<Connection> Connection::MakeUnconnected(Side side, std::string description) {
  return std::shared_ptr<Connection>(
      new Connection(side, nullptr, {}, Settings{}, {}, {}, std::move(description)));
}

std::shared_ptr<Connection> Connection::MakeConnected(Side side, std::unique_ptr<Stream> stream,
                                                      PeerCredentials peer, Settings settings,
                                                      std::map<std::string, std::uint8_t> modules,
                                                      std::weak_ptr<IReceiver> receiver,
                                                      std::string description) {
  return std::shared_ptr<Connection>(new Connection(side, std::move(stream), peer,
                                                    std::move(settings), std::move(modules),
                                                    std::move(receiver), std::move(description)));
}

Connection::Connection(Side side, std::unique_ptr<Stream> stream, PeerCredentials peer,
                       Settings settings, std::map<std::string, std::uint8_t> modules,
                       std::weak_ptr<IReceiver> receiver, std::string description)
    : side_(side),
      stream_(std::move(stream)),
      peer_(peer),
      account_(ByteBudget::Instance().Join(
          peer.pid, peer.uid >= 0 ? "uid " + std::to_string(peer.uid) : peer.user)),
      largestFrame_(std::min(settings.maxConnectionBytes, ByteBudget::Instance().Largest())),
      settings_(std::move(settings)),
      modules_(std::move(modules)),
      receiver_(std::move(receiver)),
      description_(std::move(description)),
      connected_(stream_ != nullptr),
      state_(stream_ != nullptr ? State::Open : State::Lost) {
  if (stream_ != nullptr) {
    buffer_ = std::make_unique_for_overwrite<std::uint8_t[]>(kBufferSize);
  } else {
    tables_.Close();
  }
}

Connection::~Connection() {
  if (key_ != 0) Pool::Instance().Unregister(key_);
  if (watched_) Pool::Instance().GetWatcher()->Remove(*stream_);
  if (held_ != 0) ByteBudget::Instance().Give(account_, held_);
  {
    std::lock_guard lock(writeMutex_);
    DropOutgoingLocked();
  }
  // Asynchronous calls still waiting when the last reference goes (a client dropped by its
  // program) end here, once, with an empty reply, on this thread.
  std::vector<std::unique_ptr<Call>> ended;
  for (auto& [id, call] : calls_) {
    if (call->onReply) ended.emplace_back(call);
  }
  for (auto& [stream, out] : sending_) {
    for (auto& call : out.held) ended.push_back(std::move(call));
  }
  for (auto& call : ended) {
    GiveAsyncSlot();
    try {
      call->onReply(nullptr);
    } catch (...) {
      VYR_IPC_REPORT(kSend, "The completion of an asynchronous call on %s raised an exception; "
                     "ignored", description_.c_str());
    }
  }
}

void Connection::AgreeCapabilities(std::uint32_t peerCapabilities) {
  peerStreams_.store((peerCapabilities & kCapabilityStreams) != 0);
}

void Connection::Start() {
  if (stream_ == nullptr) return;
  Pool& pool = Pool::Instance();
  if (side_ == Side::Server) selfWhileOpen_ = shared_from_this();
  key_ = pool.Register(weak_from_this());
  std::string error;
  Watcher* watcher = pool.GetWatcher(error);  // made at the first need, again after a failure
  watched_ = watcher != nullptr && watcher->Add(*stream_, key_, error);
  if (watched_ && side_ == Side::Client && peerStreams_.load()) {
    // Our Hello, before any request: the server may then send stream keys too.
    auto hello = std::make_shared<ByteStream>(4);
    const std::uint8_t caps[4] = {static_cast<std::uint8_t>(kCapabilityStreams), 0, 0, 0};
    hello->Write(caps, 4);
    WriteFrame({0, FrameKind::Hello, 0, 0, 0}, std::move(hello));
  }
  std::optional<std::string> unwritable;
  if (watched_) {
    // A frame queued before the stream was watched (the Hello, at most) is written on now.
    WriteSection lock(*this);
    if (!outgoing_.empty() && !writeArmed_ && !writeClosed_) {
      std::string e;
      if (watcher->ArmWritable(*stream_, key_, e)) {
        writeArmed_ = true;
      } else {
        unwritable = "it cannot be watched for writing: " + e;
      }
    }
  }
  {
    std::lock_guard lock(mutex_);
    if (unwritable) LoseLocked(*unwritable);
    if (watched_) {
      HandOffLocked();
    } else {
      LoseLocked("it cannot be watched for requests: " + error);
    }
  }
  FinishLoss();
}

void Connection::Close() {
  {
    std::lock_guard lock(mutex_);
    if (state_ != State::Open) return;
    BeginClosingLocked();
    LoseLocked("");
  }
  FinishLoss();
}

void Connection::OnReadable() {
  {
    std::lock_guard lock(mutex_);
    if (reading_ != Reading::Watched || state_ != State::Open) return;  // a late notice
    reading_ = Reading::ByPool;
  }
  Pump(nullptr);
}

void Connection::OnWritable() {
  bool resume = false;
  std::optional<std::string> lost;
  {
    WriteSection lock(*this);
    writeArmed_ = false;
    if (writeClosed_) return;
    lost = FlushDeferredLocked(resume);
  }
  if (lost) {
    Lose(*lost);
    return;
  }
  if (resume) Resume();
}

void Connection::OnAlarm() {
  // The outgoing queue at its bound for the stall timeout: its peer does not read.
  bool stalled = false;
  std::size_t queued = 0;
  {
    WriteSection lock(*this);
    stalled = fullSince_ != Forever && Clock::now() >= fullSince_ + settings_.writeStallTimeout;
    queued = outgoingBytes_;
  }
  if (stalled) {
    Lose("its peer read too little of the " + std::to_string(queued) +
         " bytes queued for it: they stayed at the bound of " +
         std::to_string(settings_.maxWriteQueueBytes) + " bytes for " +
         Ms(settings_.writeStallTimeout) + " (VYR_IPC_WRITE_STALL_TIMEOUT_MS)");
    return;
  }
  // Writes held back by a thread whose burst takes long go out a millisecond on.
  bool resumeWrites = false;
  std::optional<std::string> unwritable;
  {
    WriteSection lock(*this);
    if (deferAlarm_) {
      const TimePoint due = deferredAt_ + kRest;
      if (deferred_ == 0) {
        deferAlarm_ = false;
      } else if (Clock::now() < due) {
        Pool::Instance().AlarmAt(due, key_);
      } else {
        deferAlarm_ = false;
        unwritable = FlushDeferredLocked(resumeWrites);
      }
    }
  }
  if (unwritable) {
    Lose(*unwritable);
    return;
  }
  if (resumeWrites) Resume();
  int timedOut = 0;
  int releasesTimedOut = 0;
  {
    std::lock_guard lock(mutex_);
    // Asynchronous calls past their call timeout (or a release's) end with an empty reply.
    if (asyncCalls_ > 0 && state_ == State::Open) {
      const TimePoint now = Clock::now();
      std::vector<std::uint32_t> due;
      for (const auto& [id, call] : calls_) {
        if (call->onReply && call->deadline <= now) due.push_back(id);
      }
      for (const std::uint32_t id : due) {
        const auto it = calls_.find(id);
        std::unique_ptr<Call> call(it->second);
        calls_.erase(it);
        ids_.RememberTimedOut(id);
        (call->release ? releasesTimedOut : timedOut) += 1;
        CompleteLocked(std::move(call), Frame{}, true);
      }
    }
    // Requests left waiting for a thread: when none was taken for kRest, the threads that
    // serve them are held up (by a request that blocks, above all): one more is asked for.
    if (readyAlarm_ && state_ == State::Open) {
      const TimePoint due = readyTakenAt_ + kRest;
      if (ready_.empty()) {
        readyAlarm_ = false;
      } else if (Clock::now() < due) {
        Pool::Instance().AlarmAt(due, key_);  // taken from since: later
      } else {
        readyAlarm_ = false;
        if (!helperPosted_) PostHelperLocked();
      }
    }
    if (restAlarm_ && state_ == State::Open) {
      const TimePoint due = restedAt_ + kRest;
      if (reading_ != Reading::Resting && reading_ != Reading::Held) {
        restAlarm_ = false;
      } else if (Clock::now() < due) {
        Pool::Instance().AlarmAt(due, key_);  // rested again since: later
      } else {
        restAlarm_ = false;
        HandOffLocked();  // watched from now on
      }
    }
    // Nobody reads it now, so the frame begun is not touched by another thread.
    if ((reading_ == Reading::Watched || reading_ == Reading::Paused ||
         reading_ == Reading::Held) && in_.Begun() &&
        Clock::now() >= in_.deadline) {
      LoseLocked("a frame was not complete within the frame timeout of " +
                 Ms(settings_.frameTimeout));
    }
  }
  FinishLoss();
  if (releasesTimedOut > 0) {
    VYR_IPC_REPORT(kSend, "%d release(s) on %s had no reply within %lld ms; the proxies go "
                   "without it", releasesTimedOut, description_.c_str(),
                   static_cast<long long>(settings_.releaseTimeout.count()));
  }
  if (timedOut > 0) {
    VYR_IPC_REPORT(kSend, "%d asynchronous call(s) on %s had no reply within %lld ms; they get "
                   "an empty reply", timedOut, description_.c_str(),
                   static_cast<long long>(settings_.callTimeout.count()));
  }
}

void Connection::Resume() {
  {
    std::lock_guard lock(mutex_);
    ResumeLocked();
  }
  FinishLoss();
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
  if (stream_ != nullptr) {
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
    if (state_ != State::Lost) {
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
    VYR_IPC_REPORT(kSend,
                   "Request of %zu bytes on %s exceeds the frame limit of %zu bytes; not sent",
                   request->Size(), description_.c_str(), settings_.maxFrameBytes);
    return nullptr;
  }
  Call call;
  const std::uint32_t outer = OuterCallOn(this);
  if (waitForReply && request->Size() == kReleaseSize) {
    // A proxy's release is sent without waiting: dropping a proxy never waits for its peer.
    // It is told by its shape and by its object's proxy being destroyed; another call to that
    // object in that moment (through a proxy made outside the table, such as a service's root)
    // has a different size unless it has one 4-byte argument.
    const auto b = request->Bytes();
    const auto objectId = static_cast<std::int32_t>(std::uint32_t{b[0]} | std::uint32_t{b[1]} << 8 |
                                                    std::uint32_t{b[2]} << 16 |
                                                    std::uint32_t{b[3]} << 24);
    call.release = tables_.IsProxyGoing(objectId);
  }
  if (call.release) {
    // A release has no results: nobody waits for its reply, which only frees the call. At the
    // bound of asynchronous calls it goes as a request without reply.
    auto release = std::make_unique<Call>();
    release->release = true;
    release->onReply = DropReply;
    release->outer = outer;
    if (StartAsync(std::move(release), request) != AsyncOutcome::Refused) return nullptr;
    waitForReply = false;
  }
  // A pool thread that waits for a reply is replaced in the pool meanwhile, within the bound of
  // threads waiting so (VYR_IPC_MAX_BLOCKED_THREADS). Beyond it the call is not made: it gets
  // an empty reply at once.
  std::optional<Pool::Blocked> blocked;
  if (waitForReply) {
    blocked.emplace(Pool::Instance());
    if (!blocked->Admitted()) {
      VYR_IPC_REPORT(kSend, "A call on %s is not made: as many runtime threads as "
                     "VYR_IPC_MAX_BLOCKED_THREADS allows wait for replies already; it gets an "
                     "empty reply", description_.c_str());
      return nullptr;
    }
  }
  std::unique_lock lock(mutex_);
  if (state_ != State::Open) return nullptr;
  const std::uint32_t id =
      ids_.Next([this](std::uint32_t candidate) { return calls_.count(candidate) != 0; });
  if (waitForReply) {
    call.id = id;
    // The call timeout (VYR_IPC_CALL_TIMEOUT_MS) and the release timeout bound Wait, reading
    // or not, from any point of a frame.
    if (settings_.callTimeout.count() > 0) call.deadline = Clock::now() + settings_.callTimeout;
    if (call.release) call.deadline = std::min(call.deadline, Clock::now() + settings_.releaseTimeout);
    calls_[id] = &call;
  }
  lock.unlock();

  WriteFrame({0, FrameKind::Request, waitForReply ? id : 0, outer, 0}, std::move(request));
  if (!waitForReply) return nullptr;
  lock.lock();
  return Wait(call, lock);  // `blocked` lives on to its end
}

bool Connection::SendAsync(std::shared_ptr<ByteStream> request, std::uint64_t stream,
                           ReplyHandler onReply) {
  if (!onReply) onReply = DropReply;
  if (!request || request->Size() > settings_.maxFrameBytes) {
    if (request) {
      VYR_IPC_REPORT(kSend,
                     "Request of %zu bytes on %s exceeds the frame limit of %zu bytes; not sent",
                     request->Size(), description_.c_str(), settings_.maxFrameBytes);
    }
    onReply(nullptr);
    return true;
  }
  auto call = std::make_unique<Call>();
  call->onReply = std::move(onReply);
  call->stream = stream;
  // A call of a stream is no nested call, even when sent while serving one: nobody waits for
  // it, and the peer serves it in its stream's turn.
  call->outer = stream != 0 ? 0 : OuterCallOn(this);
  // Started: its completion runs later; Ended: it ran here, with an empty reply.
  return StartAsync(std::move(call), std::move(request)) != AsyncOutcome::Refused;
}

Connection::AsyncOutcome Connection::StartAsync(std::unique_ptr<Call> call,
                                                std::shared_ptr<ByteStream> request) {
  std::unique_lock lock(mutex_);
  if (state_ != State::Open) {
    lock.unlock();
    call->onReply(nullptr);  // lost or closing already: on the calling thread
    return AsyncOutcome::Ended;
  }
  // The bounds: VYR_IPC_MAX_ASYNC_CALLS, VYR_IPC_MAX_TOTAL_ASYNC_CALLS, and the outgoing
  // queue's VYR_IPC_MAX_WRITE_QUEUE_BYTES: at that one, only while a call of the connection is
  // outstanding, whose completion (reply, timeout or loss) tells the caller when to try again.
  if (asyncCalls_ >= settings_.maxAsyncCalls || (writeFull_.load() && asyncCalls_ > 0) ||
      !TakeAsyncSlot()) {
    return AsyncOutcome::Refused;
  }
  ++asyncCalls_;
  if (settings_.callTimeout.count() > 0) call->deadline = Clock::now() + settings_.callTimeout;
  if (call->release) {
    call->deadline = std::min(call->deadline, Clock::now() + settings_.releaseTimeout);
  }
  const std::uint64_t stream = call->stream;
  const bool keyed = peerStreams_.load();
  if (stream != 0 && !keyed) {
    // The peer would serve the stream's requests in parallel: one at a time goes out.
    StreamOut& out = sending_[stream];
    if (out.outstanding) {
      call->request = std::move(request);
      out.held.push_back(std::move(call));
      return AsyncOutcome::Started;
    }
    out.outstanding = true;
  }
  const std::uint32_t outer = call->outer;
  const std::uint32_t id = RegisterAsyncLocked(std::move(call));
  lock.unlock();
  WriteFrame({0, FrameKind::Request, id, outer, keyed ? stream : 0}, std::move(request), true);
  return AsyncOutcome::Started;
}

std::uint32_t Connection::RegisterAsyncLocked(std::unique_ptr<Call> call) {
  const std::uint32_t id =
      ids_.Next([this](std::uint32_t candidate) { return calls_.count(candidate) != 0; });
  call->id = id;
  if (call->deadline != Forever) Pool::Instance().AlarmAt(call->deadline, key_);
  calls_[id] = call.release();
  return id;
}

void Connection::CompleteLocked(std::unique_ptr<Call> call, Frame reply, bool timedOut,
                                Completions* burst) {
  --asyncCalls_;
  GiveAsyncSlot();
  std::shared_ptr<ByteStream> payload = timedOut ? nullptr : std::move(reply.payload);
  UnchargeLocked(reply.charged);
  const std::uint64_t stream = call->stream;
  auto task = [self = shared_from_this(), onReply = std::move(call->onReply),
               payload = std::move(payload), stream]() mutable {
    try {
      onReply(std::move(payload));
    } catch (...) {
      VYR_IPC_REPORT(kSend, "The completion of an asynchronous call on %s raised an exception; "
                     "ignored", self->description_.c_str());
    }
    if (stream != 0) self->SendNextOfStream(stream);
  };
  if (burst != nullptr) {
    burst->emplace_back(stream, std::move(task));
    return;
  }
  if (!Pool::Instance().Post(task)) {
    // No thread at all: the connection ends, and the completion runs with its teardown.
    deathNotices_.push_back(std::move(task));
    LoseLocked("no runtime thread can be started to complete its calls");
  }
}

void Connection::SendNextOfStream(std::uint64_t stream) {
  std::unique_lock lock(mutex_);
  const auto it = sending_.find(stream);
  if (it == sending_.end()) return;
  if (it->second.held.empty()) {
    sending_.erase(it);
    return;
  }
  std::unique_ptr<Call> call = std::move(it->second.held.front());
  it->second.held.pop_front();
  if (state_ != State::Open) {
    CompleteLocked(std::move(call), Frame{}, false);
    return;
  }
  std::shared_ptr<ByteStream> request = std::move(call->request);
  const std::uint32_t outer = call->outer;
  const std::uint32_t id = RegisterAsyncLocked(std::move(call));
  lock.unlock();
  WriteFrame({0, FrameKind::Request, id, outer, 0}, std::move(request), true);
}

std::shared_ptr<ByteStream> Connection::Wait(Call& call, std::unique_lock<BriefMutex>& lock) {
  for (;;) {
    // Queued requests of the peer run even when the reply came already: a request sent without
    // waiting may well precede the reply.
    if (!call.nested.empty() && state_ == State::Open) {
      Frame frame = std::move(call.nested.front());
      call.nested.pop_front();
      // Woken to take over the reading, this thread serves first: someone else reads meanwhile.
      if (reading_ == Reading::Unread) HandOffLocked();
      lock.unlock();
      RunRequest(std::move(frame));
      lock.lock();
      FinishedRequestLocked();
      continue;
    }
    if (call.done || state_ != State::Open) break;
    // A caller reads also when the pool may not (the in-flight limit): its reply must get
    // through. Out of bytes, it waits to be woken when there is room.
    if (reading_ == Reading::Unread || reading_ == Reading::Watched ||
        reading_ == Reading::Resting || reading_ == Reading::Held ||
        (reading_ == Reading::Paused && !noRoom_)) {
      if (reading_ == Reading::Watched) Pool::Instance().GetWatcher()->Disarm(*stream_, key_);
      reading_ = Reading::ByCaller;
      lock.unlock();
      Pump(&call);
      lock.lock();
      continue;
    }
    call.waiting = true;
    if (!call.waiter) call.waiter = Waiter::ThisThread();
    lock.unlock();
    const bool posted = call.waiter->Take(call.deadline);
    // Its reply, taken for it by the reader (which posted it after).
    if (posted && call.handedOver) return std::move(call.reply.payload);
    lock.lock();
    if (!posted && !call.waiting) {
      // Posted in the moment the deadline passed: taken now, so that no post is left over for
      // a later wait of this thread.
      lock.unlock();
      call.waiter->Take(Forever);
      if (call.handedOver) return std::move(call.reply.payload);
      lock.lock();
    } else if (!posted) {
      call.waiting = false;
      if (!call.done && call.nested.empty()) {
        call.done = true;
        call.timedOut = true;
      }
    }
  }
  calls_.erase(call.id);
  std::shared_ptr<ByteStream> reply = std::move(call.reply.payload);
  UnchargeLocked(call.reply.charged);
  if (call.timedOut) {
    reply.reset();
    ids_.RememberTimedOut(call.id);
  }
  if (reading_ == Reading::Unread) HandOffLocked(HandOff::Rest);  // woken to read, but done first
  lock.unlock();
  FinishLoss();
  if (call.timedOut && call.release) {
    VYR_IPC_REPORT(kSend, "A release on %s had no reply within %lld ms; the proxy goes without it",
                   description_.c_str(), static_cast<long long>(settings_.releaseTimeout.count()));
  } else if (call.timedOut) {
    VYR_IPC_REPORT(kSend, "A call on %s had no reply within %lld ms; it gets an empty reply",
                   description_.c_str(), static_cast<long long>(settings_.callTimeout.count()));
  }
  return reply;
}

// ---- The reading role

Connection::Call* Connection::WaitingCallerLocked() {
  for (auto& [id, call] : calls_) {
    if (call->waiting && !call->done && !call->onReply) return call;
  }
  return nullptr;
}

bool Connection::HandOffLocked(HandOff to) {
  reading_ = Reading::Unread;
  if (state_ != State::Open) return false;
  // A caller waiting for its reply reads best: it then takes its own reply off the stream.
  if (Call* call = WaitingCallerLocked()) {
    WakeLocked(*call);
    return false;
  }
  // The bounds: requests in flight (VYR_IPC_MAX_IN_FLIGHT; a backlog waits for it too) and
  // bytes held (VYR_IPC_MAX_CONNECTION_BYTES and the budget's): the pool does not read on.
  // And the outgoing queue's (VYR_IPC_MAX_WRITE_QUEUE_BYTES): a peer that does not read its
  // replies is not read either.
  if (noRoom_ || inFlight_ >= settings_.maxInFlight || !backlog_.empty() || writeFull_.load()) {
    reading_ = Reading::Paused;
    if (in_.Begun()) Pool::Instance().AlarmAt(in_.deadline, key_);
    return false;
  }
  if (to == HandOff::ReadOn) {
    reading_ = Reading::ByPool;
    return true;
  }
  Pool& pool = Pool::Instance();
  // Held while a pool thread runs its burst (it reads on afterwards, bytes buffered or not),
  // Resting after a caller's own reply: read on by that thread, or by the next call, without a
  // system call; else armed by the rest alarm.
  const bool hold = to == HandOff::Hold;
  const bool rest = to == HandOff::Rest && !in_.Begun() && bufferBegin_ == bufferEnd_;
  if (hold || rest) {
    reading_ = hold ? Reading::Held : Reading::Resting;
    ++holds_;
    restedAt_ = Clock::now();
    if (!restAlarm_) {
      restAlarm_ = true;
      pool.AlarmAt(restedAt_ + kRest, key_);
    }
    if (rest && !pool.EnsureWaiter()) LoseLocked("no runtime thread can be started to read it");
    return false;
  }
  if (bufferBegin_ != bufferEnd_) {
    // Bytes read already: the watcher would not tell of them.
    reading_ = Reading::ByPool;
    if (!pool.Post([self = shared_from_this()] { self->Pump(nullptr); })) {
      LoseLocked("no runtime thread can be started to read it");
    }
    return false;
  }
  reading_ = Reading::Watched;
  std::string error;
  if (!pool.GetWatcher()->Arm(*stream_, key_, error)) {
    LoseLocked("it cannot be watched for requests: " + error);
    return false;
  }
  if (!pool.EnsureWaiter()) {
    LoseLocked("no runtime thread can be started to read it");
    return false;
  }
  if (in_.Begun()) pool.AlarmAt(in_.deadline, key_);
  return false;
}

void Connection::WakeLocked(Call& call) {
  // Not asleep (it looks at its call before it sleeps), or posted already.
  if (!call.waiting) return;
  call.waiting = false;
  if (wakeLater_ != nullptr) {
    wakeLater_->push_back(call.waiter);
  } else {
    call.waiter->Post();
  }
}

void Connection::ResumeLocked() {
  if (reading_ != Reading::Paused) return;
  noRoom_ = false;  // tried again; back to Paused if there is still no room
  HandOffLocked();
}

// The byte bounds, VYR_IPC_MAX_CONNECTION_BYTES here and those of the process's budget
// (VYR_IPC_MAX_PROCESS_BYTES, VYR_IPC_MAX_USER_BYTES, VYR_IPC_MAX_TOTAL_BYTES): a reader that
// cannot charge what it is about to hold stops (NoRoom). The connection is paused in the same
// critical section in which the charge failed, so that bytes freed at any moment after it
// (here or elsewhere in the process) find it paused and resume it; the reader touches nothing
// of the connection's reading afterwards.
bool Connection::Charge(std::size_t bytes) {
  std::lock_guard lock(mutex_);
  if (state_ == State::Lost) return false;
  const std::weak_ptr<Connection> weak = weak_from_this();
  const bool room =
      bytes <= settings_.maxConnectionBytes - std::min(held_, settings_.maxConnectionBytes) &&
      ByteBudget::Instance().TryTake(account_, bytes, [weak] {
        Pool::Instance().Post([weak] {
          if (std::shared_ptr<Connection> self = weak.lock()) self->Resume();
        });
      });
  if (room) {
    held_ += bytes;
    return true;
  }
  // Backpressure: nobody reads until bytes are freed.
  noRoom_ = true;
  reading_ = Reading::Paused;
  if (in_.Begun()) Pool::Instance().AlarmAt(in_.deadline, key_);
  return false;
}

void Connection::UnchargeLocked(std::size_t bytes) {
  if (bytes == 0 || state_ == State::Lost) return;  // a lost connection gave all back at once
  bytes = std::min(bytes, held_);
  held_ -= bytes;
  ByteBudget::Instance().Give(account_, bytes);
  if (noRoom_) ResumeLocked();
}

// ---- Reading

void Connection::Pump(Call* mine) {
  try {
    PumpFrames(mine);
  } catch (const std::exception& e) {
    // Out of memory, above all: the connection cannot be read on; it ends, the process not.
    Lose(std::string("reading it failed: ") + e.what());
  }
  FinishLoss();
}

// Lets mutex_ go, at the latest at the end of its scope, then wakes the callers that the
// reader's dispatch promised a wake-up (wakeLater_).
class Connection::WakesAfterUnlock {
 public:
  WakesAfterUnlock(Connection& connection, std::unique_lock<BriefMutex>& lock,
                   std::vector<std::shared_ptr<Waiter>>& wakes)
      : connection_(connection), lock_(lock), wakes_(wakes) {
    connection_.wakeLater_ = &wakes_;
  }
  WakesAfterUnlock(const WakesAfterUnlock&) = delete;
  WakesAfterUnlock& operator=(const WakesAfterUnlock&) = delete;
  ~WakesAfterUnlock() { Unlock(); }

  void Unlock() {
    if (!lock_.owns_lock()) return;
    connection_.wakeLater_ = nullptr;
    lock_.unlock();
    for (const auto& waiter : wakes_) waiter->Post();
    wakes_.clear();
  }

 private:
  Connection& connection_;
  std::unique_lock<BriefMutex>& lock_;
  std::vector<std::shared_ptr<Waiter>>& wakes_;
};

void Connection::PumpFrames(Call* mine) {
  // A pool thread reads on through the frames it read in one go before it runs what it read
  // (`burst`): a burst costs one hand-off of the reading, not one per frame. Completions taken
  // into it run once whatever happens, on another thread when this one leaves by an exception.
  Burst burst;
  struct Leftovers {
    Completions& completions;
    ~Leftovers() {
      for (auto& [stream, task] : completions) {
        try {
          if (!Pool::Instance().Post(task)) task();
        } catch (...) {
        }
      }
    }
  } leftovers{burst.completions};
  std::vector<std::shared_ptr<Waiter>> wakeList;
  for (;;) {
    bool runBurst = mine == nullptr && !burst.Empty() && bufferBegin_ == bufferEnd_;
    if (!runBurst) {
      const TimePoint deadline = mine != nullptr ? mine->deadline : kNoWait;
      Frame frame;
      std::string error;
      const ReadOutcome outcome = ReadFrame(frame, deadline, error);
      if (outcome == ReadOutcome::NoRoom) {
        if (void (*const hook)() = testAfterChargeFailed.load(std::memory_order_acquire)) hook();
      }
      std::unique_lock lock(mutex_);
      // The callers it hands replies to (or the reading) are woken once mutex_ is let go.
      WakesAfterUnlock wakes(*this, lock, wakeList);
      if (state_ == State::Lost) break;  // its loss ended every call already
      bool stop = true;
      switch (outcome) {
        case ReadOutcome::Frame:
          stop = false;
          break;
        case ReadOutcome::NoData:
          if (mine != nullptr && !mine->done) {
            mine->done = true;
            mine->timedOut = true;
          }
          if (mine == nullptr && !burst.Empty()) {
            runBurst = true;  // all read that was there: the burst runs
            stop = false;
            break;
          }
          HandOffLocked();
          break;
        case ReadOutcome::NoRoom:
          break;  // paused by Charge already, and maybe resumed since: no longer ours
        case ReadOutcome::Woken:
          HandOffLocked();
          break;
        case ReadOutcome::FrameTimedOut:
          LoseLocked("a frame was not complete within the frame timeout of " +
                     Ms(settings_.frameTimeout));
          break;
        case ReadOutcome::Closed:
          LoseLocked("");
          break;
        case ReadOutcome::Failed:
          LoseLocked(error);
          break;
      }
      if (stop) break;
      if (!runBurst) {
        ++burst.frames;
        const Dispatch next = DispatchLocked(frame, mine, burst);
        if (next == Dispatch::Return) {
          wakes.Unlock();
          RunRequest(std::move(frame));  // the caller's Wait goes on afterwards
          return;
        }
        if (next == Dispatch::Stop) break;
        if (next == Dispatch::ReadOn) continue;
        // At a bound (Paused): what was read runs, and the reading is no longer ours.
        if (burst.Empty()) {
          HandOffLocked();
          break;
        }
      }
    }
    // The burst runs on this thread. Requests of a stream and completions, more than one
    // frame of them, keep the reading Held meanwhile, this thread's replies and requests are
    // deferred, and it reads on after: more of the stream has most likely come meanwhile. A
    // plain request hands the reading on at once, as it may take long, and so does a frame
    // that came alone (one delivery to each of many clients): reading on would only find
    // nothing and cost a rest alarm more.
    const bool hold = burst.frames > 1 && (!burst.own || burst.own->header.stream != 0);
    std::uint64_t held = 0;
    {
      std::lock_guard lock(mutex_);
      HandOffLocked(hold ? HandOff::Hold : HandOff::Watch);
      held = holds_;
    }
    RunBurst(burst, hold);
    burst = Burst{};
    if (!hold) return;
    std::lock_guard lock(mutex_);
    if (reading_ != Reading::Held || holds_ != held || !HandOffLocked(HandOff::ReadOn)) return;
  }
  // Left without running the burst: the reading went elsewhere (lost, paused for bytes);
  // the completions taken run all the same, the request read is dropped with a lost
  // connection or served.
  if (!burst.Empty()) RunBurst(burst, false);
}

Connection::Dispatch Connection::DispatchLocked(Frame& frame, Call* mine, Burst& burst) {
  if (state_ != State::Open) {  // closing: nothing is served any more
    UnchargeLocked(frame.charged);
    HandOffLocked();
    return Dispatch::Stop;
  }
  const FrameHeader& h = frame.header;
  if (h.kind == FrameKind::Reply || h.kind == FrameKind::Error) {
    const auto it = calls_.find(h.callId);
    if (it == calls_.end() || it->second->done) {
      UnchargeLocked(frame.charged);
      if (it != calls_.end() || ids_.TakeTimedOut(h.callId)) return Dispatch::ReadOn;  // late
      LoseLocked("reply to call id " + std::to_string(h.callId) + ", which was never made");
      return Dispatch::Stop;
    }
    Call* call = it->second;
    if (call->onReply) {
      calls_.erase(it);
      if (h.kind != FrameKind::Reply) {
        UnchargeLocked(frame.charged);
        frame = Frame{};
      }
      // A pool thread runs the completions it read itself, after the burst.
      CompleteLocked(std::unique_ptr<Call>(call), std::move(frame), false,
                     mine == nullptr ? &burst.completions : nullptr);
      return Dispatch::ReadOn;
    }
    call->done = true;
    if (h.kind == FrameKind::Reply) {
      call->reply = std::move(frame);
    } else {
      UnchargeLocked(frame.charged);
    }
    if (call == mine) {
      HandOffLocked(HandOff::Rest);
      return Dispatch::Stop;
    }
    if (call->waiting && call->nested.empty()) {
      // What its caller would do once awake is done here, so that it does not take the lock
      // again: the reader holds it often.
      calls_.erase(it);
      UnchargeLocked(call->reply.charged);
      call->reply.charged = 0;
      call->handedOver = true;
    }
    WakeLocked(*call);
    return Dispatch::ReadOn;
  }
  const bool first = !framesRead_;
  framesRead_ = true;
  if (h.kind == FrameKind::Hello) {
    // A client's Hello, as its first frame: what it knows.
    if (side_ == Side::Server && first && !helloRead_ && frame.payload->Size() >= 4) {
      helloRead_ = true;
      const auto b = frame.payload->Bytes();
      AgreeCapabilities(std::uint32_t{b[0]} | std::uint32_t{b[1]} << 8 |
                        std::uint32_t{b[2]} << 16 | std::uint32_t{b[3]} << 24);
      UnchargeLocked(frame.charged);
      return Dispatch::ReadOn;
    }
    LoseLocked("a Hello frame in the middle of the connection");
    return Dispatch::Stop;
  }
  // Past the in-flight limit (VYR_IPC_MAX_IN_FLIGHT) a pool thread reads no further.
  const auto next = [&] {
    return mine == nullptr && (inFlight_ >= settings_.maxInFlight || !backlog_.empty())
               ? Dispatch::AtBound
               : Dispatch::ReadOn;
  };
  // A request. One made while serving a call of ours runs on the thread blocked in it,
  // unless it belongs to a stream: its sender does not wait for it, and the stream's order
  // holds only when each of its requests takes its turn in the stream's queue.
  if (h.outerCallId != 0 && h.stream == 0) {
    const auto it = calls_.find(h.outerCallId);
    if (it != calls_.end() && !it->second->done && !it->second->onReply) {
      Call* call = it->second;
      if (call == mine) {
        HandOffLocked();
        return Dispatch::Return;
      }
      ++inFlight_;
      call->nested.push_back(std::move(frame));
      WakeLocked(*call);
      return next();
    }
  }
  if (h.stream != 0) {
    // One request of a stream at a time: while one is served (or waits in the backlog), the
    // next ones wait their turn, counted in flight (behind one in the backlog, once that
    // one goes to the pool) and held to the byte bounds.
    const auto [it, fresh] = serving_.try_emplace(h.stream);
    if (!fresh) {
      if (waitingHeads_.count(h.stream) == 0) ++inFlight_;
      it->second.push_back(std::move(frame));
      return next();
    }
  }
  if (mine == nullptr && !burst.own) {
    // A pool thread keeps the first request it read, to run it itself.
    ++inFlight_;
    burst.own = std::move(frame);
    return next();
  }
  // A caller keeps to its own call, a pool thread to the request it kept; the pool serves
  // this one within the in-flight limit (VYR_IPC_MAX_IN_FLIGHT). Past it the request waits in
  // the backlog, held to the byte bounds with its frame's cost: at them this caller, too,
  // stops reading.
  if (h.stream != 0) waitingHeads_.insert(h.stream);
  backlog_.push_back(std::move(frame));
  if (!PostBacklogLocked(mine == nullptr)) return Dispatch::Stop;
  return next();
}

void Connection::RunBurst(Burst& burst, bool defer) {
  std::optional<Deferring> deferring;
  if (defer) deferring.emplace(*this);
  // The completions of the first stream run here, in the order read; each other stream's go
  // to another thread together, in their order, and those of no stream one by one.
  Completions& all = burst.completions;
  const std::uint64_t here = all.empty() ? 0 : all.front().first;
  std::vector<std::function<void()>> mine;
  std::vector<bool> taken(all.size(), false);
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (taken[i]) continue;  // in an earlier group
    const std::uint64_t stream = all[i].first;
    if (i == 0 || (stream != 0 && stream == here)) {
      mine.push_back(std::move(all[i].second));
      continue;
    }
    std::vector<std::function<void()>> group;
    for (std::size_t j = i; j < all.size() && (j == i || stream != 0); ++j) {
      if (j == i || all[j].first == stream) {
        group.push_back(std::move(all[j].second));
        taken[j] = true;
      }
    }
    auto task = [group = std::move(group)]() mutable {
      for (auto& f : group) f();
    };
    if (!Pool::Instance().Post(task)) task();  // no thread: here, after all
  }
  all.clear();
  for (auto& f : mine) f();
  mine.clear();
  if (burst.own) {
    Frame frame = std::move(*burst.own);
    burst.own.reset();
    RunQueued(std::move(frame));
    // The other requests it read, and those read meanwhile: served here too, one after the
    // other, so that a burst costs no wake-up more; another thread is asked for them only
    // when none was taken for kRest (HelperAlarmLocked).
    ServeReady();
  }
}

void Connection::ServeInOrder(Frame frame) {
  for (;;) {
    const std::uint64_t stream = frame.header.stream;
    RunRequest(std::move(frame));
    std::lock_guard lock(mutex_);
    bool more = false;
    if (stream != 0) {
      const auto it = serving_.find(stream);
      if (it != serving_.end() && !it->second.empty() && state_ == State::Open) {
        frame = std::move(it->second.front());
        it->second.pop_front();
        more = true;
      } else if (it != serving_.end()) {
        serving_.erase(it);
      }
    }
    FinishedRequestLocked(true);  // this thread serves ready_ on
    if (!more) return;
  }
}

void Connection::RunQueued(Frame frame) {
  {
    std::lock_guard lock(mutex_);
    if (state_ != State::Open) return;  // dropped with the connection
  }
  ServeInOrder(std::move(frame));
  FinishLoss();
}

bool Connection::PostBacklogLocked(bool servedHere) {
  while (!backlog_.empty() && inFlight_ < settings_.maxInFlight && state_ == State::Open) {
    ++inFlight_;
    // The first request of a stream takes on those that came behind it (waitingHeads_).
    const std::uint64_t stream = backlog_.front().header.stream;
    if (stream != 0 && waitingHeads_.erase(stream) != 0) {
      const auto it = serving_.find(stream);
      if (it != serving_.end()) inFlight_ += static_cast<int>(it->second.size());
    }
    if (ready_.empty()) readyTakenAt_ = Clock::now();
    ready_.splice(ready_.end(), backlog_, backlog_.begin());
  }
  if (ready_.empty() || helperPosted_ || state_ != State::Open) return state_ == State::Open;
  if (servedHere) {
    HelperAlarmLocked();
    return true;
  }
  return PostHelperLocked();
}

void Connection::HelperAlarmLocked() {
  if (readyAlarm_) return;
  readyAlarm_ = true;
  Pool::Instance().AlarmAt(readyTakenAt_ + kRest, key_);
}

bool Connection::PostHelperLocked() {
  helperPosted_ = true;
  if (!Pool::Instance().Post([self = shared_from_this()] {
        {
          std::lock_guard lock(self->mutex_);
          self->helperPosted_ = false;
        }
        self->ServeReady();
      })) {
    helperPosted_ = false;
    LoseLocked("no runtime thread can be started to serve its requests");
    return false;
  }
  return true;
}

void Connection::ServeReady() {
  std::unique_lock lock(mutex_);
  while (!ready_.empty() && state_ == State::Open) {
    Frame frame = std::move(ready_.front());
    ready_.pop_front();
    readyTakenAt_ = Clock::now();
    // This thread comes back for the rest; should what it serves now take long, the alarm
    // asks for one more thread (which does the same in its turn).
    if (!ready_.empty() && !helperPosted_) HelperAlarmLocked();
    lock.unlock();
    ServeInOrder(std::move(frame));
    lock.lock();
  }
  lock.unlock();
  FinishLoss();
}

void Connection::FinishedRequestLocked(bool servedHere) {
  --inFlight_;
  if (PostBacklogLocked(servedHere)) ResumeLocked();
}

Connection::ReadOutcome Connection::ReadFrame(Frame& out, TimePoint deadline,
                                              std::string& error) {
  for (;;) {
    const std::size_t buffered = bufferEnd_ - bufferBegin_;
    std::uint8_t* into = nullptr;  // where the payload's next bytes go when read directly
    std::size_t room = 0;
    if (!in_.decoded) {
      if (buffered > 0) {
        // The frame timeout (VYR_IPC_FRAME_TIMEOUT_MS) runs from a frame's first byte.
        if (!in_.Begun()) in_.deadline = Clock::now() + settings_.frameTimeout;
        const std::size_t n = std::min(in_.headerNeed - in_.headerHave, buffered);
        std::memcpy(in_.header + in_.headerHave, buffer_.get() + bufferBegin_, n);
        in_.headerHave += n;
        bufferBegin_ += n;
        if (in_.headerHave < in_.headerNeed) continue;
        if (in_.headerNeed == kMaxFrameHeaderSize) {
          in_.h.stream = DecodeStreamKey(in_.header + kFrameHeaderSize);
          in_.decoded = true;
          continue;
        }
        // Every header is checked once, here, before anything is allocated from it. Stream
        // keys only from a peer that said it sends them.
        const DecodedHeader decoded =
            DecodeFrameHeader(in_.header, settings_.maxFrameBytes, peerStreams_.load());
        if (!decoded.error.empty()) {
          error = decoded.error;
          return ReadOutcome::Failed;
        }
        if (decoded.header.length > largestFrame_ - std::min(largestFrame_, settings_.frameCostBytes)) {
          error = "a frame of " + std::to_string(decoded.header.length) +
                  " bytes exceeds the bytes that its peer may make us hold (" +
                  std::to_string(largestFrame_) + ")";
          return ReadOutcome::Failed;
        }
        in_.h = decoded.header;
        if (decoded.streamKeyFollows) {
          in_.headerNeed = kMaxFrameHeaderSize;
          continue;
        }
        in_.decoded = true;
        continue;
      }
    } else {
      const std::size_t length = in_.h.length;
      const bool direct = length <= kDirectBytes;
      if (!in_.admitted) {
        // Every frame costs its fixed part (VYR_IPC_FRAME_COST_BYTES), an empty one as well;
        // a small payload is charged whole at once.
        const std::size_t first = settings_.frameCostBytes + (direct ? length : 0);
        if (!Charge(first)) return ReadOutcome::NoRoom;
        in_.charged = first;
        in_.admitted = true;
        if (direct && length > 0) {
          in_.direct = std::make_shared<ByteStream>(length);
          in_.directData = in_.direct->Extend(length);
        }
      }
      if (!direct && in_.grown.size() == in_.have && in_.have < length) {
        const std::size_t target = std::min(length, std::max(in_.have * 2, kDirectBytes));
        if (!Charge(target - in_.grown.size())) return ReadOutcome::NoRoom;
        in_.charged += target - in_.grown.size();
        OwnedBytes larger(target);
        if (in_.have > 0) std::memcpy(larger.data(), in_.grown.data(), in_.have);
        in_.grown = std::move(larger);
      }
      if (in_.have == length) {
        out.header = in_.h;
        out.charged = in_.charged;
        if (direct) {
          out.payload = length > 0 ? std::move(in_.direct) : std::make_shared<ByteStream>(0);
        } else {
          out.payload = std::make_shared<ByteStream>(length);
          out.payload->Write(in_.grown.data(), length);
        }
        in_ = Incoming{};
        return ReadOutcome::Frame;
      }
      into = (direct ? in_.directData : in_.grown.data()) + in_.have;
      room = (direct ? length : in_.grown.size()) - in_.have;
      if (buffered > 0) {
        const std::size_t n = std::min(room, buffered);
        std::memcpy(into, buffer_.get() + bufferBegin_, n);
        in_.have += n;
        bufferBegin_ += n;
        continue;
      }
      if (room < kBufferSize / 2) into = nullptr;  // small: through the buffer
    }
    // Nothing buffered: read. A frame begun bounds the wait by its own deadline.
    bufferBegin_ = bufferEnd_ = 0;
    const TimePoint until = in_.Begun() ? std::min(deadline, in_.deadline) : deadline;
    const IoResult r = into != nullptr ? stream_->ReadSome(into, room, until)
                                       : stream_->ReadSome(buffer_.get(), kBufferSize, until);
    switch (r.status) {
      case IoStatus::Done:
        if (into != nullptr) {
          in_.have += r.bytes;
        } else {
          bufferEnd_ = r.bytes;
        }
        continue;
      case IoStatus::TimedOut:
        return in_.Begun() && Clock::now() >= in_.deadline ? ReadOutcome::FrameTimedOut
                                                           : ReadOutcome::NoData;
      case IoStatus::Woken:
        return ReadOutcome::Woken;
      case IoStatus::Closed:
        if (!in_.Begun()) return ReadOutcome::Closed;
        error = "the peer closed the connection in the middle of a frame";
        return ReadOutcome::Failed;
      case IoStatus::Failed:
        error = "reading failed: " + r.error;
        return ReadOutcome::Failed;
    }
  }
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
  // The request was charged to the byte bounds while it was served, until now that it is freed
  // (as far as we hold it): a peer holds as many bytes in requests being served as in queued
  // ones. Its reply holds none of them.
  frame.payload.reset();
  if (frame.charged != 0) {
    std::lock_guard lock(mutex_);
    UnchargeLocked(frame.charged);
  }
  if (frame.header.callId == 0) return;  // nobody waits for a reply
  if (reply && reply->Size() > settings_.maxFrameBytes) {
    VYR_IPC_REPORT("vyr::proglibs::ipc2::Connection::RunRequest",
                   "The reply of %zu bytes for object id %d on %s exceeds the frame limit",
                   reply->Size(), objectId, description_.c_str());
    reply.reset();
  }
  if (reply) {
    WriteFrame({0, FrameKind::Reply, frame.header.callId, 0, 0}, std::move(reply), true);
  } else {
    WriteFrame({0, FrameKind::Error, frame.header.callId, 0, 0}, nullptr, true);
  }
}

bool Connection::SendFrame(FrameKind kind, const ByteStream& payload) {
  auto copy = std::make_shared<ByteStream>(payload.Size());
  copy->Write(payload.Bytes().data(), payload.Size());
  return WriteFrame({0, kind, 0, 0, 0}, std::move(copy));
}

// ---- Writing

std::size_t Connection::Outgoing::Left() const {
  return headerSize + (payload ? payload->Size() : 0) - sent;
}

bool Connection::WriteFrame(const FrameHeader& header, std::shared_ptr<ByteStream> payload,
                            bool deferrable) {
  if (stream_ == nullptr) return false;
  Outgoing frame;
  FrameHeader h = header;
  h.length = payload ? static_cast<std::uint32_t>(payload->Size()) : 0;
  frame.headerSize = EncodeFrameHeader(h, frame.header);
  if (h.length > 0) frame.payload = std::move(payload);
  std::unique_lock lock(writeMutex_, std::try_to_lock);
  if (!lock.owns_lock()) {
    // Another thread writes: it writes this frame too, behind its own (in one system call
    // when they fit), rather than this thread sleeping on its lock meanwhile. Whoever holds
    // writeMutex_ takes the frames handed over before it writes, and looks again once it let
    // it go: none is left behind, and the frames of one thread keep their order.
    {
      std::lock_guard hand(handMutex_);
      handed_.push_back(std::move(frame));
    }
    return WriteHanded();  // here, if that thread let it go meanwhile
  }
  std::optional<std::string> lost;
  bool resume = false;
  bool queue = true;  // the frame, or what is left of it, goes to the queue
  if (writeClosed_) {
    std::lock_guard hand(handMutex_);
    handed_.clear();
    return false;
  }
  if (TakeHandedLocked()) {
    // Behind frames handed over: they all go now, in order, with those held back.
    QueueLocked(std::move(frame), false);
    lost = FlushDeferredLocked(resume);
  } else {
    // Frames held back wait in the queue without a writable notice (writeArmed_ false).
    const bool deferredBefore = deferred_ > 0;
    if (deferrable && watched_ && deferrer_ == std::this_thread::get_id() &&
        (outgoing_.empty() || deferredBefore)) {
      // The burst's thread holds its own back, up to kDeferBytes (or half the queue's bound).
      const std::size_t bound = std::min(kDeferBytes, settings_.maxWriteQueueBytes / 2);
      const std::size_t bytes = frame.Left();
      if (deferred_ == 0) deferredAt_ = Clock::now();
      deferred_ += bytes;
      lost = QueueLocked(std::move(frame), false);
      if (!lost && deferred_ >= bound) lost = FlushDeferredLocked(resume);
      if (!lost && deferred_ > 0 && !deferAlarm_) {
        // Written a millisecond on at the latest, when what the thread runs takes long.
        deferAlarm_ = true;
        Pool::Instance().AlarmAt(deferredAt_ + kRest, key_);
      }
    } else if (deferredBefore) {
      // Behind frames held back: they all go now, in order.
      lost = QueueLocked(std::move(frame), false);
      if (!lost) lost = FlushDeferredLocked(resume);
    } else {
      if (outgoing_.empty()) {
        // Nothing waits before it: written at once, the common case, when the stream has room.
        const std::span<const std::uint8_t> pieces[2] = {
            {frame.header, frame.headerSize},
            frame.payload ? frame.payload->Bytes() : std::span<const std::uint8_t>{}};
        const IoResult r = stream_->WriteSome(pieces);
        if (r.status == IoStatus::Done && r.bytes == frame.Left()) {
          queue = false;
        } else if (r.status == IoStatus::Done) {
          frame.sent = r.bytes;
        } else {
          lost = r.status == IoStatus::Failed ? "writing failed: " + r.error : std::string();
        }
      }
      if (queue && !lost) lost = QueueLocked(std::move(frame));
    }
  }
  lock.unlock();
  WriteHanded();
  if (lost) {
    Lose(*lost);
    return false;
  }
  if (resume) Resume();
  return true;
}

bool Connection::TakeHandedLocked() {
  {
    std::lock_guard hand(handMutex_);
    if (handed_.empty()) return false;
    handed_.swap(handedTaken_);
  }
  for (Outgoing& frame : handedTaken_) QueueLocked(std::move(frame), false);
  handedTaken_.clear();
  return true;
}

bool Connection::WriteHanded() {
  for (;;) {
    {
      std::lock_guard hand(handMutex_);
      if (handed_.empty()) return true;
    }
    std::unique_lock lock(writeMutex_, std::try_to_lock);
    if (!lock.owns_lock()) return true;  // its holder writes them when it lets it go
    if (writeClosed_) {
      std::lock_guard hand(handMutex_);
      handed_.clear();
      return false;
    }
    bool resume = false;
    std::optional<std::string> lost;
    if (TakeHandedLocked()) lost = FlushDeferredLocked(resume);
    lock.unlock();
    if (lost) {
      Lose(*lost);
      return false;
    }
    if (resume) Resume();
  }
}

Connection::Deferring::Deferring(Connection& connection) : connection_(connection) {
  WriteSection lock(connection_);
  connection_.deferrer_ = std::this_thread::get_id();
}

Connection::Deferring::~Deferring() {
  std::optional<std::string> lost;
  bool resume = false;
  {
    WriteSection lock(connection_);
    connection_.deferrer_ = std::thread::id();
    if (connection_.deferred_ > 0 && !connection_.writeClosed_) {
      lost = connection_.FlushDeferredLocked(resume);
    }
  }
  if (lost) {
    connection_.Lose(*lost);
  } else if (resume) {
    connection_.Resume();
  }
}

std::optional<std::string> Connection::FlushDeferredLocked(bool& resume) {
  deferred_ = 0;
  return FlushLocked(resume);
}

std::optional<std::string> Connection::QueueLocked(Outgoing frame, bool arm) {
  const std::size_t left = frame.Left();
  const std::weak_ptr<Connection> weak = weak_from_this();
  if (ByteBudget::Instance().TryTake(account_, left, [weak] {
        Pool::Instance().Post([weak] {
          if (std::shared_ptr<Connection> self = weak.lock()) self->Resume();
        });
      })) {
    frame.charged = left;
  } else {
    frame.uncharged = true;  // the process's bytes are taken: the queue counts as full
    ++unchargedFrames_;
  }
  outgoingBytes_ += left;
  outgoing_.push_back(std::move(frame));
  UpdateFullLocked();
  if (arm && !writeArmed_ && watched_) {
    std::string error;
    if (!Pool::Instance().GetWatcher()->ArmWritable(*stream_, key_, error)) {
      return "it cannot be watched for writing: " + error;
    }
    writeArmed_ = true;
    if (!Pool::Instance().EnsureWaiter()) return "no runtime thread can be started to write it";
  }
  return std::nullopt;
}

std::optional<std::string> Connection::FlushLocked(bool& resume) {
  // Several frames per system call: a header and a payload each.
  constexpr std::size_t kPieces = kMaxWritePieces;
  while (!outgoing_.empty()) {
    std::span<const std::uint8_t> pieces[kPieces];
    std::size_t count = 0;
    for (const Outgoing& frame : outgoing_) {
      if (count + 2 > kPieces) break;
      std::size_t skip = frame.sent;
      if (skip < frame.headerSize) {
        pieces[count++] = {frame.header + skip, frame.headerSize - skip};
        skip = 0;
      } else {
        skip -= frame.headerSize;
      }
      if (frame.payload && frame.payload->Size() > skip) {
        pieces[count++] = frame.payload->Bytes().subspan(skip);
      }
    }
    const IoResult r = stream_->WriteSome(std::span(pieces, count));
    if (r.status == IoStatus::Closed) return std::string();
    if (r.status != IoStatus::Done) return "writing failed: " + r.error;
    if (r.bytes == 0) break;
    std::size_t done = r.bytes;
    while (done > 0 && !outgoing_.empty()) {
      Outgoing& frame = outgoing_.front();
      const std::size_t take = std::min(done, frame.Left());
      frame.sent += take;
      done -= take;
      outgoingBytes_ -= take;
      if (frame.Left() > 0) break;
      if (frame.uncharged) --unchargedFrames_;
      if (frame.charged != 0) ByteBudget::Instance().Give(account_, frame.charged);
      outgoing_.pop_front();
    }
  }
  if (!outgoing_.empty()) {
    std::string error;
    if (!Pool::Instance().GetWatcher()->ArmWritable(*stream_, key_, error)) {
      return "it cannot be watched for writing: " + error;
    }
    writeArmed_ = true;
  }
  resume = UpdateFullLocked();
  return std::nullopt;
}

bool Connection::UpdateFullLocked() {
  const bool full = outgoingBytes_ >= settings_.maxWriteQueueBytes || unchargedFrames_ > 0;
  if (full == writeFull_.load()) return false;
  writeFull_.store(full);
  if (full) {
    // VYR_IPC_WRITE_STALL_TIMEOUT_MS runs from here; OnAlarm checks it.
    fullSince_ = Clock::now();
    if (key_ != 0) Pool::Instance().AlarmAt(fullSince_ + settings_.writeStallTimeout, key_);
    return false;
  }
  fullSince_ = Forever;
  return true;
}

void Connection::DropOutgoingLocked() {
  writeClosed_ = true;
  {
    std::lock_guard hand(handMutex_);
    handed_.clear();
  }
  for (const Outgoing& frame : outgoing_) {
    if (frame.charged != 0) ByteBudget::Instance().Give(account_, frame.charged);
  }
  outgoing_.clear();
  outgoingBytes_ = 0;
  deferred_ = 0;
  unchargedFrames_ = 0;
  fullSince_ = Forever;
  writeFull_.store(false);
}

// ---- Closing and loss

void Connection::BeginClosingLocked() {
  if (state_ != State::Open) return;
  state_ = State::Closing;
  connected_.store(false, std::memory_order_release);
  EndAsyncCallsLocked();
  for (auto& [id, call] : calls_) {
    call->done = true;
    WakeLocked(*call);
  }
  // A caller reading with a deadline is woken; one blocked without deadline ends at the
  // shutdown that follows (Close loses the connection at once).
  if (reading_ == Reading::ByCaller) stream_->WakeReader();
}

void Connection::EndAsyncCallsLocked() {
  std::vector<std::unique_ptr<Call>> ended;
  for (auto it = calls_.begin(); it != calls_.end();) {
    if (it->second->onReply) {
      ended.emplace_back(it->second);
      it = calls_.erase(it);
    } else {
      ++it;
    }
  }
  for (auto& [stream, out] : sending_) {
    for (auto& call : out.held) ended.push_back(std::move(call));
  }
  sending_.clear();
  for (auto& call : ended) CompleteLocked(std::move(call), Frame{}, false);
}

void Connection::LoseLocked(std::string reason) {
  if (state_ == State::Lost) return;
  state_ = State::Lost;
  connected_.store(false, std::memory_order_release);
  EndAsyncCallsLocked();
  serving_.clear();  // their bytes are given back below, all at once
  waitingHeads_.clear();
  {
    std::lock_guard lock(writeMutex_);
    DropOutgoingLocked();
  }
  for (auto& [id, call] : calls_) {
    call->done = true;
    call->reply = Frame{};
    WakeLocked(*call);
  }
  // Wakes a thread blocked in a read or a write; the handle closes with the last reference.
  if (stream_ != nullptr) stream_->Shutdown();
  if (held_ != 0) ByteBudget::Instance().Give(account_, held_);
  held_ = 0;
  backlog_.clear();
  ready_.clear();
  lossReason_ = std::move(reason);
  teardownDue_.store(true, std::memory_order_release);
}

void Connection::Lose(std::string reason) {
  {
    std::lock_guard lock(mutex_);
    LoseLocked(std::move(reason));
  }
  FinishLoss();
}

void Connection::FinishLoss() {
  if (!teardownDue_.load(std::memory_order_acquire)) return;
  std::vector<std::function<void()>> notices;
  std::string reason;
  std::shared_ptr<Connection> self;  // keeps it alive to the end of this function
  {
    std::lock_guard lock(mutex_);
    if (!teardownDue_.exchange(false)) return;
    notices.swap(deathNotices_);
    reason.swap(lossReason_);
    self = std::move(selfWhileOpen_);
  }
  if (!reason.empty()) {
    VYR_IPC_REPORT(kLose, "Connection %s closed: %s", description_.c_str(), reason.c_str());
  }
  std::vector<std::shared_ptr<IStub>> stubs = tables_.Close();
  stubs.clear();  // outside every lock: the served objects may go with them
  for (auto& notice : notices) {
    try {
      notice();
    } catch (...) {
      VYR_IPC_REPORT(kLose, "A death notice of %s raised an exception; ignored",
                     description_.c_str());
    }
  }
  if (self == nullptr) self = weak_from_this().lock();
  if (self != nullptr) {
    if (std::shared_ptr<IReceiver> receiver = receiver_.lock()) receiver->Disconnected(self);
  }
}

}  // namespace vyr::proglibs::ipc2
