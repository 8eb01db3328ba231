// Connection: the runtime's live end of one connection, the ConnectionHandler that proxies and
// stubs use.
//
// How a connection reads (leader/follower). At most one thread at a time reads the socket: the
// leader. A thread that sends a request and waits for its reply becomes the leader itself when
// nobody else reads, so the common call is one write and one read on the calling thread. The
// leader hands each reply to the thread waiting for it. A request that the peer made while
// serving one of our calls carries that call's id as its outer call id; it runs on the thread
// blocked in that call (no deadlock, no thread hop). Any other request runs on the worker that
// read it; a waiting caller passes it to a worker instead, so that its own call is not held up.
// A worker that runs a request stops reading; a waiting caller takes over at once, and else the
// Poller's watch wakes a follower if the request still runs a millisecond later. So a request
// that blocks holds up the connection's other calls for about a millisecond, and a short one
// costs no thread hand-off at all.
//
// When nobody waits for a reply, a server's connection is read by a worker blocked in read; an
// idle client's connection is watched by the Poller instead, so that a client's own call finds
// the socket free to read. After the client's own call the Poller arms the socket within a
// millisecond (a request the server sends in that moment waits that long, or until the
// client's next call reads it); after serving a server's request, at once.
//
// State: Open, then Lost for good (peer gone, a bad frame, our close). Losing it wakes every
// waiting call with an empty reply, empties the stub table, and runs the death notices.
//
// Lifetime: held by shared reference: by proxies, stubs, the threads working on it and the
// connector; the Poller holds it weakly. The socket closes when the last reference goes.
// Threading: every operation may be called from any thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "frame.h"
#include "objecttables.h"
#include "settings.h"
#include "vyr/proglibs/ipc2/connectionhandler.h"

namespace vyr::proglibs::ipc2 {

class IReceiver;

class Connection final : public ConnectionHandler,
                         public std::enable_shared_from_this<Connection> {
 public:
  enum class Side { Client, Server };

  // A handler that never connected: every Send gives an empty reply at once.
  static std::shared_ptr<Connection> MakeUnconnected(Side side, std::string description);

  // Takes over the connected socket `fd` (after the handshake) and starts reading it.
  // `description` names the service and the path for reports.
  static std::shared_ptr<Connection> MakeConnected(Side side, int fd, PeerCredentials peer,
                                                   Settings settings,
                                                   std::map<std::string, std::uint8_t> modules,
                                                   std::weak_ptr<IReceiver> receiver,
                                                   std::string description);
  ~Connection() override;

  // The connection's tables, for the root stub that a server registers.
  ObjectTables& Tables() { return tables_; }

  // Starts reading: a worker on a server, the Poller on a client.
  void Start();
  // Closes the connection from our side, without a report.
  void Close();
  // The Poller saw the idle socket readable.
  void OnReadable();
  // The Poller's watch came due (see Poller::Watch).
  void Tick();

  // Sends one frame that is not a request (the server's Hello).
  bool SendFrame(FrameKind kind, const ByteStream& payload);

  std::shared_ptr<ByteStream> Allocate(int size) override;
  std::shared_ptr<ByteStream> Send(std::shared_ptr<ByteStream> request, bool waitForReply) override;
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
  };

  // One waiting Send. Lives on the caller's stack; calls_ points at it while it waits.
  struct Call {
    std::uint32_t id = 0;
    std::condition_variable cv;
    bool done = false;       // reply or failure arrived
    bool waiting = false;    // the caller sleeps on cv (a candidate to take over reading)
    bool timedOut = false;
    bool hasDeadline = false;  // the call timeout setting is on
    std::chrono::steady_clock::time_point deadline;
    std::shared_ptr<ByteStream> reply;
    // The peer's requests made while serving this call. A list, since an empty one allocates
    // nothing (an empty deque allocates on construction, on every call).
    std::list<Frame> nested;
  };

  enum class ReadResult { Frame, WouldBlock, TimedOut, Closed, Failed };

  Connection(Side side, int fd, PeerCredentials peer, Settings settings,
             std::map<std::string, std::uint8_t> modules, std::weak_ptr<IReceiver> receiver,
             std::string description);

  std::shared_ptr<ByteStream> Wait(Call& call, std::unique_lock<std::mutex>& lock);
  // Reads and dispatches frames while this thread leads; `mine` is the caller's call or null
  // for a worker. Returns when the thread gave up leading. Called without mutex_.
  void Lead(Call* mine);
  ReadResult ReadFrame(Frame& frame, bool mayBlock, const Call* mine, std::string& error);
  ReadResult Fill(std::size_t wanted, bool mayBlock, const Call* mine);
  void RunRequest(Frame frame);
  void WorkerLoop();
  bool WriteFrame(FrameKind kind, std::uint32_t callId, std::uint32_t outerCallId,
                  const std::uint8_t* data, std::size_t size);
  void Lose(const std::string& reason);

  // With mutex_ held: leaves reading and makes sure someone reads next.
  // `byCaller`: the thread is a caller leaving with its reply (see EnsureReaderLocked).
  void StepDownLocked(bool byCaller = false);
  // With mutex_ held, for a worker that runs the request it read: stops reading, and lets the
  // Poller's watch find a follower if the request runs long; a waiting caller reads at once.
  void StepDownLazilyLocked();
  // An idle client's socket is armed in the Poller at once, or, `byCaller`, by the Poller's
  // watch within a millisecond (a caller's next call then needs no system call to take it).
  void EnsureReaderLocked(bool byCaller = false);
  // With mutex_ held: the Poller calls Tick within a millisecond (see Poller::Watch).
  void WatchLocked();
  // With mutex_ held: an idle worker wakes, or a new one starts.
  void WakeWorkerLocked();
  bool CanLeadLocked() const;

  const Side side_;
  const int fd_;
  const PeerCredentials peer_;
  const Settings settings_;
  const std::map<std::string, std::uint8_t> modules_;
  const std::weak_ptr<IReceiver> receiver_;
  const std::string description_;
  ObjectTables tables_;

  std::atomic<bool> connected_;
  std::uint64_t pollToken_ = 0;  // set once by Start, before any other thread uses it

  mutable std::mutex mutex_;
  bool open_;                                     // guarded by mutex_; false once lost
  bool leader_ = false;                           // guarded by mutex_: a thread reads
  bool armed_ = false;                            // guarded by mutex_: the Poller watches
  bool readable_ = false;                         // guarded by mutex_: the Poller saw data
  bool unwatched_ = false;                        // guarded by mutex_: idle, to be armed
  bool unattended_ = false;                       // guarded by mutex_: a request runs, none reads
  bool tickDue_ = false;                          // guarded by mutex_: the Poller has our watch
  std::uint32_t nextCallId_ = 1;                  // guarded by mutex_
  std::map<std::uint32_t, Call*> calls_;          // guarded by mutex_
  std::set<std::uint32_t> timedOut_;              // guarded by mutex_: replies to discard
  std::deque<Frame> requests_;                    // guarded by mutex_: for the workers
  int inFlight_ = 0;                              // guarded by mutex_: requests being served
  int idleWorkers_ = 0;                           // guarded by mutex_
  int startingWorkers_ = 0;                       // guarded by mutex_
  int wakeTickets_ = 0;                           // guarded by mutex_: idle workers woken
  std::condition_variable workerCv_;
  std::vector<std::function<void()>> deathNotices_;  // guarded by mutex_

  // The read buffer belongs to the leader; leadership passes under mutex_.
  std::unique_ptr<std::uint8_t[]> buffer_;
  std::size_t bufferBegin_ = 0;
  std::size_t bufferEnd_ = 0;

  std::mutex writeMutex_;  // one frame at a time on the socket
};

}  // namespace vyr::proglibs::ipc2
