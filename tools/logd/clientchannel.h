// ClientChannel: delivery of log entries to one monitor client, on a worker thread of its own
// from a bounded queue, so that a slow or dead client never holds up the others.
//
// Offer never blocks: it queues the entry, or, when `capacity` entries wait already, drops it
// and counts it. Dropping the newest entry keeps what the client receives in the order of the
// source, with a counted gap. The worker hands one entry at a time to the deliver function;
// when that answers false (the client's connection is gone) or Close is called, the channel is
// closed: the worker stops and entries still waiting are discarded and counted as dropped.
// Finishing (BeginFinish, Shutdown) is the gentle end: nothing new is taken, and what is queued
// is still delivered.
//
// Threading: Offer, Close, BeginFinish and the accessors may be called from any thread; Shutdown
// by the owner. The deliver function runs on the worker thread. The closed function runs once,
// when the channel closes, on the thread that closed it (the worker's, or Close's caller), with
// no lock of the channel held. Lifetime: the destructor closes the channel and waits for the
// worker; call Shutdown first to bound that wait.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "vyr/iface/zorvane/logmessage.h"

namespace vyr::tools {

class ClientChannel {
 public:
  // Delivers one entry; false when the client is gone.
  using Deliver = std::function<bool(const vyr::iface::zorvane::LogMessage&)>;
  using Closed = std::function<void()>;

  struct Counts {
    std::uint64_t delivered = 0;
    std::uint64_t dropped = 0;
    std::size_t pending = 0;
  };

  ClientChannel(std::string name, std::size_t capacity, Deliver deliver, Closed closed);
  ~ClientChannel();
  ClientChannel(const ClientChannel&) = delete;
  ClientChannel& operator=(const ClientChannel&) = delete;

  // Queues a copy of `message` for the client; false when it was dropped because the queue is
  // full (counted) or when the channel is closed or finishing (not counted).
  bool Offer(const vyr::iface::zorvane::LogMessage& message);

  // Closes the channel; the worker stops after the entry it is delivering. Does not wait.
  void Close();

  // Takes no more entries; the worker delivers what is queued and then stops. Does not wait.
  void BeginFinish();

  // Finishes as BeginFinish and waits up to `timeout` for the worker to stop. When the time is
  // up, what is still queued is dropped (counted) and the channel closed; false when the worker
  // is then still inside a delivery (a client that does not answer), which is left to end on
  // its own.
  bool Shutdown(std::chrono::milliseconds timeout);

  bool IsClosed() const;
  const std::string& Name() const { return name_; }
  Counts GetCounts() const;

 private:
  // What the worker and the channel share; the worker keeps it alive if it is left behind.
  struct State {
    std::mutex mutex;
    std::condition_variable wake;                       // entries arrived or the channel closed
    std::condition_variable finished;                   // the worker stopped
    std::deque<vyr::iface::zorvane::LogMessage> queue;  // guarded by mutex
    bool closed = false;                                // guarded by mutex
    bool finishing = false;                             // guarded by mutex
    bool workerDone = false;                            // guarded by mutex
    std::uint64_t delivered = 0;                        // guarded by mutex
    std::uint64_t dropped = 0;                          // guarded by mutex
    std::size_t capacity = 0;
    Deliver deliver;
    Closed onClosed;
  };

  static void Run(std::shared_ptr<State> state);
  static void CloseState(State& state, bool entryInHandLost);

  const std::string name_;
  std::shared_ptr<State> state_;
  std::thread worker_;
};

}  // namespace vyr::tools
