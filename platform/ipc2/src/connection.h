// Connection: the runtime's live end of one connection, the ConnectionHandler that proxies and
// stubs use.
//
// How a connection reads. At most one thread reads it at a time; who does is the reading role
// (Reading), passed under `mutex_`:
//   - Watched: nobody; the stream is armed in the pool's watcher, and the pool thread that gets
//     its notice becomes the reader (ByPool). An idle connection costs no thread.
//   - ByCaller: a thread that sent a request and waits for its reply reads, so the common call
//     is one write and one read on the calling thread. It hands other replies to their
//     callers, runs a request made while serving its own call (the peer names that call as the
//     request's outer call) itself, queues one made for another waiting call to that call's
//     thread, and gives any other request to the pool.
//   - ByPool: a pool thread reads without waiting; it runs the request it read itself, on the
//     same thread, after handing the reading role on.
//   - Paused: nobody, on purpose: the requests of the peer in flight reached the limit, or its
//     bytes reached one of their bounds (the connection's, its peer process's, its peer user's,
//     the process's: budget.h). It resumes when one finishes or bytes are freed. A caller that
//     waits for its own reply still reads when only the limit was reached, so replies (and
//     nested requests) always get through; a request of no waiting call that it reads past the
//     limit waits in the backlog, without a thread, until one finishes.
//   - Resting: nobody, for about a millisecond after a caller read its own reply; then the rest
//     alarm arms it (Watched). A next call in that moment reads without a system call more.
//   - Held: nobody, while the pool thread that read the last burst (more than one frame) runs
//     what it read (the completions of its replies, the requests of a stream); it then reads
//     on itself, so that a busy connection costs no watcher system call and no wake-up per
//     burst. A caller takes the reading over as from Resting; once the hold lasts a
//     millisecond (kRest) the rest alarm hands it to the watcher. A plain request, or a frame
//     read alone, is run after handing the reading on, as before.
//   - Unread: nobody yet; the role is being handed on (a waiting caller was woken to take it).
// A pool thread goes on through the frames it read in one go (the read buffer) before it gives
// the role up, so that a burst costs one hand-off, not one per frame: it keeps the first
// request for itself, queues the later ones of the same stream behind it, serves the others
// after its own (`ready_`), and asks for one more pool thread when none of them was taken for
// a millisecond (kRest: a request that blocks holds up the others that long), and runs the
// completions of the replies it read on its own thread, in order (those of
// another stream on another one).
// How a connection writes. No thread ever waits for its peer to read. A writer (a reply, a
// request, a release, a Hello) writes its frame at once when nothing waits before it and the
// stream has room (the common case: one system call); else the frame, or what is left of it,
// waits in the outgoing queue (`outgoing_`, charged to the process's byte budget), and the
// watcher's writable notice (OnWritable) writes it on. The pool thread that runs a burst with
// the reading Held defers its own replies and asynchronous requests on this connection, also
// those of the completions it runs (`deferrer_`, `Deferring`): they wait in the queue, without
// a writable notice, and go out together in one system call when it is done, when they reach
// kDeferBytes, when any other frame is written (all of them first), or at the rest alarm, a
// millisecond on, when what it runs takes long. At the queue's bound
// (VYR_IPC_MAX_WRITE_QUEUE_BYTES) the peer's requests are not read (Paused: a peer that does not
// read its replies sends no more), asynchronous calls are refused, and a queue that stays at
// its bound for VYR_IPC_WRITE_STALL_TIMEOUT_MS loses the connection with a report.
//
// Asynchronous calls (SendAsync) are in the same table of calls as waiting ones, owned by it;
// their completion runs on a pool thread. A request of an ordered stream carries the stream's
// key when the peer said it knows streams (its Hello); the requests of one key are served one
// at a time, in arrival order (`serving_`), the others in parallel. With a peer that does not
// know streams, the sender keeps one request of each stream outstanding (`sending_`).
//
// A frame whose first byte arrived must be complete within the frame timeout, whoever reads
// it (the reader's wait is bounded by it; a watched or paused connection has an alarm in the
// pool); else the connection is lost with a report. A caller's own deadline (the call timeout)
// ends its wait at any point of a frame: the part read stays for the next reader.
//
// State: Open -> Closing (we close it: no new call, every waiting call ends with an empty
// reply at once) -> Lost (peer gone, a bad frame, a bound broken, our close completed). Losing
// it shuts the stream down, ends every waiting call with an empty reply, empties the stub
// table and runs the death notices. Each transition is one function (BeginClosingLocked,
// LoseLocked), and the teardown after it runs once, outside the lock (FinishLoss).
//
// Lifetime: held by shared reference: by proxies, stubs, the threads working on it and the
// connector; the pool holds it weakly. A server's connection also holds itself while it is open
// (its peer may call at any time); a client's closes when its program holds it no more. The
// stream closes when the last reference goes.
// Threading: every operation may be called from any thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "briefmutex.h"
#include "budget.h"
#include "calls.h"
#include "frame.h"
#include "memory.h"
#include "objecttables.h"
#include "pool.h"
#include "settings.h"
#include "transport/stream.h"
#include "waiter.h"
#include "vyr/proglibs/ipc2/connectionhandler.h"

namespace vyr::proglibs::ipc2 {

class IReceiver;

class Connection final : public ConnectionHandler,
                         public PoolTarget,
                         public std::enable_shared_from_this<Connection> {
 public:
  enum class Side { Client, Server };
  enum class State { Open, Closing, Lost };
  enum class Reading { Unread, Watched, Resting, Held, ByCaller, ByPool, Paused };

  // A handler that never connected: every Send gives an empty reply at once.
  static std::shared_ptr<Connection> MakeUnconnected(Side side, std::string description);

  // Takes over the connected `stream` (after the handshake); Start starts reading it.
  // `description` names the service and the path for reports.
  static std::shared_ptr<Connection> MakeConnected(Side side, std::unique_ptr<Stream> stream,
                                                   PeerCredentials peer, Settings settings,
                                                   std::map<std::string, std::uint8_t> modules,
                                                   std::weak_ptr<IReceiver> receiver,
                                                   std::string description);
  ~Connection() override;

  // The connection's tables, for the root stub that a server registers.
  ObjectTables& Tables() { return tables_; }

  // Starts reading: the stream is watched by the pool.
  void Start();
  // Closes the connection from our side, without a report: Closing, then Lost.
  void Close();

  // Sends one frame that is not a request (the server's Hello).
  bool SendFrame(FrameKind kind, const ByteStream& payload);
  // A client's, before Start: what the server's Hello said it knows (kCapabilityStreams).
  void AgreeCapabilities(std::uint32_t peerCapabilities);

  // PoolTarget
  void OnReadable() override;
  void OnWritable() override;
  void OnAlarm() override;

  std::shared_ptr<ByteStream> Allocate(int size) override;
  std::shared_ptr<ByteStream> Send(std::shared_ptr<ByteStream> request, bool waitForReply) override;
  bool SendAsync(std::shared_ptr<ByteStream> request, std::uint64_t stream,
                 ReplyHandler onReply) override;
  void Free(std::shared_ptr<ByteStream> stream) override;
  std::uint8_t GetModuleId(const std::string& moduleName) override;
  bool IsServer() const override;
  std::shared_ptr<IStub> GetStub(int objectId) override;
  std::shared_ptr<IStub> GetOrCreateStub(void* objectKey, const std::string& interfaceName,
                                         StubFactory factory) override;
  std::shared_ptr<IProxy> GetOrCreateProxy(int objectId, ProxyFactory factory) override;
  void RemoveProxy(int objectId) override;
  void DecreaseStubReferenceCount(std::shared_ptr<IStub> stub, int count,
                                  const std::string& interfaceName) override;
  bool IsConnected() const override;
  PeerCredentials GetPeerCredentials() const override;
  void OnDisconnected(std::function<void()> callback) override;

 private:
  struct Frame {
    FrameHeader header;
    std::shared_ptr<ByteStream> payload;
    std::size_t charged = 0;  // bytes of the budgets it holds until served (and freed) or taken
  };

  // One waiting Send, on the caller's stack, or one asynchronous call (`onReply` set), owned
  // by calls_ (or, held back, by sending_) until its completion is handed to the pool.
  struct Call {
    std::uint32_t id = 0;
    bool done = false;  // reply or failure arrived
    // The caller sleeps in its thread's waiter and nobody has posted it yet (a candidate to
    // take over reading). Whoever posts it clears this first (WakeLocked).
    bool waiting = false;
    std::shared_ptr<Waiter> waiter;  // the caller's thread's, while waiting
    // Its reply was taken for it while it slept: out of calls_ and of the budgets; the caller
    // wakes to it and returns without the lock.
    bool handedOver = false;
    bool timedOut = false;
    bool release = false;          // a proxy's release: bounded by the release timeout
    TimePoint deadline = Forever;  // the call timeout, if set, or the release timeout
    Frame reply;
    // The peer's requests made while serving this call. A list, since an empty one allocates
    // nothing.
    std::list<Frame> nested;
    ReplyHandler onReply;                  // an asynchronous call's
    std::uint64_t stream = 0;              // its ordered stream; 0: none
    std::uint32_t outer = 0;               // the outer call it was made in
    std::shared_ptr<ByteStream> request;   // held back (sending_) until it is sent
  };

  // One frame to write, or what is left of it.
  struct Outgoing {
    std::uint8_t header[kMaxFrameHeaderSize];
    std::size_t headerSize = 0;
    std::shared_ptr<ByteStream> payload;  // null when empty
    std::size_t sent = 0;                 // bytes of header and payload written
    std::size_t charged = 0;              // taken from the process's budget
    bool uncharged = false;               // the budget had no room: the queue counts as full
    std::size_t Left() const;
  };

  // The requests of one ordered stream that wait while one of it is served.
  using StreamQueue = std::deque<Frame>;
  // A stream to a peer that does not know streams: one request outstanding, the rest held.
  struct StreamOut {
    bool outstanding = false;
    std::deque<std::unique_ptr<Call>> held;
  };

  // The frame being read; belongs to the reader. Bytes of its payload are charged to the
  // budgets as they arrive.
  struct Incoming {
    std::uint8_t header[kMaxFrameHeaderSize];
    std::size_t headerHave = 0;
    std::size_t headerNeed = kFrameHeaderSize;  // 24 once the flags say a stream key follows
    bool decoded = false;
    FrameHeader h;
    TimePoint deadline = Forever;         // set at its first byte: the frame timeout
    std::shared_ptr<ByteStream> direct;   // a payload of up to kDirectBytes, allocated at once
    std::uint8_t* directData = nullptr;
    OwnedBytes grown;                     // a larger one, grown as its bytes arrive
    std::size_t have = 0;                 // payload bytes read
    std::size_t charged = 0;
    bool admitted = false;                // its fixed cost (and a direct payload) charged
    bool Begun() const { return headerHave > 0; }
  };

  enum class ReadOutcome { Frame, NoData, FrameTimedOut, NoRoom, Woken, Closed, Failed };
  // Where the reading role goes (HandOffLocked).
  enum class HandOff {
    Watch,   // to whoever should read next: a waiting caller, the pool, the watcher
    Rest,    // the same, but a caller that read its own reply leaves it Resting
    Hold,    // the same, but a pool thread that has a burst to run leaves it Held
    ReadOn,  // the same, but the pool thread that held it reads on itself (ByPool)
  };
  // Completions of asynchronous calls, by the stream they belong to (0: none), to run.
  using Completions = std::vector<std::pair<std::uint64_t, std::function<void()>>>;
  // What a pool thread read in one burst and runs itself.
  struct Burst {
    std::optional<Frame> own;  // the first request, counted in inFlight_
    Completions completions;
    int frames = 0;  // frames read into it
    bool Empty() const { return !own && completions.empty(); }
  };

  Connection(Side side, std::unique_ptr<Stream> stream, PeerCredentials peer, Settings settings,
             std::map<std::string, std::uint8_t> modules, std::weak_ptr<IReceiver> receiver,
             std::string description);

  std::shared_ptr<ByteStream> Wait(Call& call, std::unique_lock<BriefMutex>& lock);
  // Reads and dispatches frames while this thread holds the reading role; `mine` is the
  // caller's call, or null for a pool thread (which does not wait for bytes). Returns when the
  // thread gave the role up. Called without mutex_.
  void Pump(Call* mine);
  void PumpFrames(Call* mine);
  class WakesAfterUnlock;
  // What the reader does after a frame it dispatched.
  enum class Dispatch {
    ReadOn,   // reads the next frame
    AtBound,  // a pool thread at the in-flight limit: reads no further
    Stop,     // gives the reading up (handed on, or the connection lost)
    Return,   // the caller runs the frame, a request made while serving its own call
  };
  // With mutex_ held: hands the frame read to whoever takes it (a waiting call, a completion,
  // the stream's queue, the burst, the pool).
  Dispatch DispatchLocked(Frame& frame, Call* mine, Burst& burst);
  // A pool thread's burst: the completions of the first stream and the request kept run here,
  // others are posted; with `defer`, this thread's writes are deferred meanwhile. Without
  // mutex_.
  void RunBurst(Burst& burst, bool defer);
  // Reads one frame (reader only, without mutex_).
  ReadOutcome ReadFrame(Frame& out, TimePoint deadline, std::string& error);
  // Charges `bytes` to this connection's and the process's budget (reader, without mutex_).
  bool Charge(std::size_t bytes);
  void RunRequest(Frame frame);
  // Runs `frame`, then, while its stream has more waiting, the next of its stream (without
  // mutex_; the request was counted in inFlight_).
  void ServeInOrder(Frame frame);
  // A request a caller read, on a pool thread.
  void RunQueued(Frame frame);
  // Writes the frame, or queues what the stream does not take now. False when the connection
  // writes no more (lost; the loss is handled). Without mutex_.
  // `deferrable`: a reply or an asynchronous request, which the thread that defers its writes
  // (`deferrer_`) may hold back; any other frame writes those held back first.
  bool WriteFrame(const FrameHeader& header, std::shared_ptr<ByteStream> payload,
                  bool deferrable = false);
  // While it lives, the current thread's deferrable writes on `connection` are held back; its
  // end writes them. Only a pool thread that runs a burst defers.
  class Deferring {
   public:
    explicit Deferring(Connection& connection);
    ~Deferring();
    Deferring(const Deferring&) = delete;
    Deferring& operator=(const Deferring&) = delete;

   private:
    Connection& connection_;
  };
  // Holds writeMutex_; once it lets it go, writes the frames handed over meanwhile
  // (WriteHanded). Never with mutex_ held: a failed write loses the connection.
  class WriteSection {
   public:
    explicit WriteSection(Connection& connection)
        : connection_(connection), lock_(connection.writeMutex_) {}
    ~WriteSection() {
      lock_.unlock();
      connection_.WriteHanded();
    }
    WriteSection(const WriteSection&) = delete;
    WriteSection& operator=(const WriteSection&) = delete;

   private:
    Connection& connection_;
    std::unique_lock<std::mutex> lock_;
  };
  // With writeMutex_ held: queues the frames handed over by threads that found it taken,
  // held back like those of a burst (the caller writes them). False when there were none.
  bool TakeHandedLocked();
  // After letting writeMutex_ go: writes what was handed over meanwhile, unless another thread
  // holds writeMutex_ now (it does so when it lets it go). False when the connection writes
  // no more (closed, or lost by the write).
  bool WriteHanded();
  // With writeMutex_ held: writes the frames held back. A value: the connection is lost.
  std::optional<std::string> FlushDeferredLocked(bool& resume);
  // With writeMutex_ held: queues `frame` and, unless it is held back (`arm` false), asks for
  // the writable notice.
  std::optional<std::string> QueueLocked(Outgoing frame, bool arm = true);
  // With writeMutex_ held: writes queued frames while the stream takes them. Sets `resume`
  // when the queue fell below its bound. A value: the connection is lost, for that reason.
  std::optional<std::string> FlushLocked(bool& resume);
  // With writeMutex_ held: the queue's fullness after a change; true when it has room again.
  bool UpdateFullLocked();
  // With writeMutex_ held: drops the queue and gives its bytes back.
  void DropOutgoingLocked();

  enum class AsyncOutcome { Started, Refused, Ended };
  AsyncOutcome StartAsync(std::unique_ptr<Call> call, std::shared_ptr<ByteStream> request);
  // With mutex_ held: enters `call` in the table of calls; its id.
  std::uint32_t RegisterAsyncLocked(std::unique_ptr<Call> call);
  // With mutex_ held: `call`, out of the tables, completes with `reply` on a pool thread.
  // Into `burst`, when given, instead: the reader runs it itself after the burst.
  void CompleteLocked(std::unique_ptr<Call> call, Frame reply, bool timedOut,
                      Completions* burst = nullptr);
  // After an asynchronous call of `stream` completed: sends the next one held back.
  void SendNextOfStream(std::uint64_t stream);
  // Resumes a paused connection (bytes were freed elsewhere in the process).
  void Resume();

  // With mutex_ held: the reading role goes to whoever should read next (a waiting caller, the
  // pool, or the watcher), or to Paused at a bound; `to` says when it rests or is held first.
  // True only for ReadOn, when the calling pool thread reads on (ByPool).
  bool HandOffLocked(HandOff to = HandOff::Watch);
  // With mutex_ held: wakes `call`'s caller if it sleeps, at once or, while a reader
  // dispatches (wakeLater_), once that reader has let mutex_ go.
  void WakeLocked(Call& call);
  // With mutex_ held: a paused connection reads again if its bound allows.
  void ResumeLocked();
  // With mutex_ held: gives bytes back to the connection's count and the budget.
  void UnchargeLocked(std::size_t bytes);
  // With mutex_ held: hands requests of the backlog to the pool while the in-flight limit
  // allows. False when no thread can be started for them (the connection is lost then).
  // The requests go to ready_, and a thread is asked for them (PostHelperLocked) unless one
  // was asked already; with `servedHere` (a pool thread that read them, which serves them
  // after its own) only when none is taken for kRest (HelperAlarmLocked).
  bool PostBacklogLocked(bool servedHere = false);
  // With mutex_ held: asks the pool for a thread that serves ready_. False when none can be
  // started (the connection is lost then).
  bool PostHelperLocked();
  // With mutex_ held: sets the alarm that asks for a thread when ready_ is not taken from
  // for kRest.
  void HelperAlarmLocked();
  // Serves the requests of ready_ until none is left (without mutex_).
  void ServeReady();
  // With mutex_ held: a request of the peer in flight is done; the next one may go.
  // `servedHere`: the calling thread serves ready_ next (ServeReady).
  void FinishedRequestLocked(bool servedHere = false);
  Call* WaitingCallerLocked();
  // With mutex_ held: Open -> Closing. Every waiting call ends with an empty reply; a caller
  // reading is woken.
  void BeginClosingLocked();
  // With mutex_ held: every asynchronous call, also those held back, completes empty.
  void EndAsyncCallsLocked();
  // With mutex_ held: -> Lost. Ends every call; FinishLoss does the rest, outside the lock.
  void LoseLocked(std::string reason);
  void Lose(std::string reason);
  // Without mutex_: the teardown of a loss, once (shutdown, report, stubs, death notices).
  void FinishLoss();

  const Side side_;
  const std::unique_ptr<Stream> stream_;  // null when never connected
  const PeerCredentials peer_;
  const ByteBudget::Peer account_;  // whose bytes this peer's are, in the process's budget
  const std::size_t largestFrame_;  // the frames this peer can ever be charged for
  const Settings settings_;
  const std::map<std::string, std::uint8_t> modules_;
  const std::weak_ptr<IReceiver> receiver_;
  const std::string description_;
  ObjectTables tables_;

  std::atomic<bool> connected_;
  std::atomic<bool> teardownDue_{false};
  std::uint64_t key_ = 0;   // the pool's key; set once by Start before any other thread uses it
  bool watched_ = false;    // added to the watcher; set once by Start
  std::shared_ptr<Connection> selfWhileOpen_;  // a server's; set by Start, taken by FinishLoss

  mutable BriefMutex mutex_;
  State state_;                                   // guarded by mutex_
  Reading reading_ = Reading::Unread;             // guarded by mutex_
  // Set only while a reader holds mutex_ to dispatch what it read: the callers to wake once it
  // let go of it (WakeLocked).
  std::vector<std::shared_ptr<Waiter>>* wakeLater_ = nullptr;  // guarded by mutex_
  bool noRoom_ = false;                           // guarded by mutex_: Paused for bytes
  bool restAlarm_ = false;                        // guarded by mutex_: the rest alarm is set
  TimePoint restedAt_;                            // guarded by mutex_: the last rest or hold began
  std::uint64_t holds_ = 0;                       // guarded by mutex_: holds begun, to tell them apart
  CallIds ids_;                                   // guarded by mutex_
  std::map<std::uint32_t, Call*> calls_;          // guarded by mutex_
  int inFlight_ = 0;                              // guarded by mutex_: peer's requests taken on
  // Guarded by mutex_: requests read past the limit. A list, since an empty one allocates nothing.
  std::list<Frame> backlog_;
  // Guarded by mutex_: requests counted in flight that wait for a thread, taken in order by
  // the thread that read them once it served its own, and by those asked for them (at most
  // one asked at a time).
  std::list<Frame> ready_;
  bool helperPosted_ = false;  // guarded by mutex_: a helper is asked for and has not begun
  bool readyAlarm_ = false;    // guarded by mutex_: the alarm that asks for one is set
  TimePoint readyTakenAt_;     // guarded by mutex_: a request was last taken from ready_
  std::size_t held_ = 0;                          // guarded by mutex_: bytes charged
  std::vector<std::function<void()>> deathNotices_;  // guarded by mutex_
  std::string lossReason_;                        // guarded by mutex_: for FinishLoss

  // The reader's: the frame being read and the read buffer. The role passes under mutex_.
  Incoming in_;
  std::unique_ptr<std::uint8_t[]> buffer_;
  std::size_t bufferBegin_ = 0;
  std::size_t bufferEnd_ = 0;

  std::atomic<bool> peerStreams_{false};  // the peer knows ordered streams (its Hello said so)
  bool helloRead_ = false;                // guarded by mutex_: a server read its client's Hello
  bool framesRead_ = false;               // guarded by mutex_: a frame was read
  int asyncCalls_ = 0;                    // guarded by mutex_: outstanding, also held ones
  std::map<std::uint64_t, StreamQueue> serving_;  // guarded by mutex_: streams in service
  // Guarded by mutex_: the streams of serving_ whose first request waits in the backlog. The
  // requests queued behind it are counted in flight only once it goes to the pool: counted
  // before, they could fill the limit that it waits for.
  std::set<std::uint64_t> waitingHeads_;
  std::map<std::uint64_t, StreamOut> sending_;    // guarded by mutex_: streams to an old peer

  // Lock order: mutex_ may be held when writeMutex_ is taken, never the other way round.
  std::mutex writeMutex_;
  std::list<Outgoing> outgoing_;    // guarded by writeMutex_ (a list: empty, it allocates nothing)
  std::size_t outgoingBytes_ = 0;   // guarded by writeMutex_: not yet written
  int unchargedFrames_ = 0;         // guarded by writeMutex_
  bool writeArmed_ = false;         // guarded by writeMutex_: a writable notice is asked for
  bool writeClosed_ = false;        // guarded by writeMutex_: lost; nothing is written any more
  // Guarded by writeMutex_: the thread whose deferrable writes are held back, if any; the bytes
  // held back (at the front of outgoing_, not armed for writing), since when, and whether the
  // alarm that writes them on is set.
  std::thread::id deferrer_;
  std::size_t deferred_ = 0;
  TimePoint deferredAt_;
  bool deferAlarm_ = false;
  TimePoint fullSince_ = Forever;   // guarded by writeMutex_
  std::atomic<bool> writeFull_{false};  // the queue is at its bound: the peer is not read
  // Frames of threads that found writeMutex_ taken: its holder writes them with its own,
  // instead of those threads sleeping on it meanwhile. Lock order: writeMutex_, then
  // handMutex_; handMutex_ is held for nothing but to add or take frames.
  std::mutex handMutex_;
  std::vector<Outgoing> handed_;        // guarded by handMutex_
  std::vector<Outgoing> handedTaken_;   // guarded by writeMutex_: handed_'s, being queued
};

}  // namespace vyr::proglibs::ipc2
