// ClientChannel: delivery of log entries to one monitor client, from a bounded queue, with up to
// a window of entries on their way at once, and no thread of its own.
//
// Offer never blocks: it queues the entry, or, when `capacity` entries wait already, drops it
// and counts it. Dropping the newest entry keeps what the client receives in the order of the
// source, with a counted gap. Entries leave the queue in order through the send function, at
// most `window` of them in flight (sent, completion not yet run); each completion frees its
// slot and pulls the next entries. So a slow or stopped client holds no thread, only its window
// and its queue. The entries are sent by whichever thread has work for the channel when none
// other is sending (the one that offers, or the one that runs a completion), one thread at a
// time, which keeps them in order; a completion that comes while another thread sends is left
// to that thread, so a delivery that completes at once does not recurse.
//
// A completion with `delivered` false (the client's connection is gone), an exception of the
// send function, or Close closes the channel: nothing more is sent, and the entries still
// queued are discarded and counted as dropped, as are those in flight whose completion tells
// they did not arrive. Finishing (BeginFinish, Shutdown) is the gentle end: nothing new is
// taken, and what is queued is still delivered, and so is what an owner that feeds the
// channel still owes it (SetOwed).
//
// Each entry carries a sequence number (0 when the service keeps no journal). The acknowledged
// hook is told the number of each entry whose delivery completed, in the order of the entries.
// The drops are logged by stretch (DropStretch), under the channel's lock.
//
// Threading: every operation may be called from any thread. mutex_ guards the state; no hook
// and no send runs under it, except the logger. An offer that a running stretch of drops
// refuses takes no lock (`lateDrops_`), so that a source far faster than its client does not
// contend for it with the threads that deliver. Hooks: `changed` when the channel closed and
// again once its last entry in flight settled after that (the owner reaps it then),
// `stalled` when the send function refused while nothing was in flight, so that no completion
// will resume the channel (the owner calls Resume later), `completed` when a completion came,
// before the channel sends its next entry (a chance to give the slot it freed in the runtime
// to a stalled channel). They must not call back into this channel under a lock
// that a caller of Offer holds. Lifetime: held by shared reference; each entry in flight keeps
// the channel alive until its completion ran.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "dropstretch.h"
#include "loglevel.h"
#include "vyr/iface/zorvane/logmessage.h"

namespace vyr::tools {

class ClientChannel : public std::enable_shared_from_this<ClientChannel> {
 public:
  using Message = std::shared_ptr<const vyr::iface::zorvane::LogMessage>;
  using Completion = std::function<void(bool delivered)>;
  // Starts the delivery of one entry: true when it is on its way and `done` will run once
  // (possibly before Send returns); false when it cannot start now (`done` never runs).
  using Send = std::function<bool(const vyr::iface::zorvane::LogMessage&, Completion done)>;
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  struct Settings {
    std::size_t capacity = 10000;  // entries that may wait (--client-queue)
    std::size_t window = 32;       // entries in flight; 0 is taken as 1
    std::chrono::steady_clock::duration logFloor = DropStretch::kDefaultFloor;
    Clock now;  // the steady clock when empty
  };

  struct Hooks {
    std::function<void()> changed;
    std::function<void()> stalled;
    std::function<void()> completed;
    std::function<void(std::uint64_t seq)> acknowledged;
  };

  struct Counts {
    std::uint64_t delivered = 0;
    std::uint64_t dropped = 0;
    std::size_t pending = 0;   // queued
    std::size_t inFlight = 0;  // sent, completion not yet settled
  };

  // `name` is shown as it is in the log lines.
  ClientChannel(std::string name, const Settings& settings, Send send, Logger log, Hooks hooks);
  ClientChannel(const ClientChannel&) = delete;
  ClientChannel& operator=(const ClientChannel&) = delete;

  // Queues `message` with its sequence number and starts sending; false when it was dropped
  // because the queue is full (counted) or when the channel is closed or finishing (not
  // counted).
  bool Offer(Message message, std::uint64_t seq = 0);
  bool Offer(const vyr::iface::zorvane::LogMessage& message, std::uint64_t seq = 0);

  // Tries again to send after the send function refused.
  void Resume();

  // Closes the channel; entries in flight complete on their own. Does not wait.
  void Close();

  // Takes no more entries; what is queued is still delivered. Does not wait.
  void BeginFinish();

  // Whether the channel's owner (a durable feed) holds entries for the client that it has not
  // offered yet: they are in the journal, not in the queue. While it does, a finishing channel
  // still takes its offers and is not idle, so that a stop gives them the same drain time as
  // what is queued.
  void SetOwed(bool owed);

  // Finishes as BeginFinish and waits up to `timeout` until everything queued was delivered.
  // When the time is up, what is still queued is dropped (counted) and the channel closed;
  // false when entries are then still in flight (a client that does not answer).
  bool Shutdown(std::chrono::milliseconds timeout);

  bool IsClosed() const;
  // Closed, and no entry in flight any more: its counts are final.
  bool IsSettled() const;
  const std::string& Name() const { return name_; }
  Counts GetCounts() const;

  // Hands over the send function (and what it holds, the client's proxy), so that the owner
  // lets it go on a thread of its choosing once the channel is settled.
  Send TakeSend();

 private:
  enum class Phase { kOpen, kFinishing, kClosed };
  enum class Outcome { kPending, kDelivered, kLost };
  struct Queued {
    Message message;
    std::uint64_t seq = 0;
  };
  struct Slot {
    std::uint64_t seq = 0;
    Outcome outcome = Outcome::kPending;
  };

  void Completed(std::uint64_t index, bool delivered);
  // Sends, settles and acknowledges until there is nothing left to do, unless another thread
  // does it already; then that thread is told to look again. Called and left with the lock.
  void Run(std::unique_lock<std::mutex>& lock);
  // Counts the drops made without the lock and ends that way of dropping: the next offer takes
  // the lock again.
  void TakeLateDropsLocked();
  // Closes under the lock; true when it closed now.
  bool CloseLocked();
  void Log(LogLevel level, const std::string& text) const;
  bool Idle() const;  // guarded by mutex_

  const std::string name_;
  const std::size_t capacity_;
  const std::size_t window_;
  const Clock now_;
  const Logger log_;
  const Hooks hooks_;

  mutable std::mutex mutex_;
  std::condition_variable idle_;  // nothing queued or in flight, or closed and settled
  // Everything below is guarded by mutex_.
  Send send_;
  Phase phase_ = Phase::kOpen;
  std::deque<Queued> queue_;
  std::deque<Slot> inFlight_;     // in the order sent
  std::uint64_t firstIndex_ = 0;  // the index of inFlight_.front()
  bool running_ = false;          // a thread is in Run
  bool again_ = false;            // work came while it ran
  bool settledTold_ = false;      // `changed` was told of the settled state
  bool stallTold_ = false;        // `stalled` was told, and Resume not called since
  bool owed_ = false;             // the owner holds entries not offered yet (SetOwed)
  std::uint64_t delivered_ = 0;
  std::uint64_t dropped_ = 0;
  DropStretch stretch_;
  // The drops of a stretch counted without the lock, with kDropping set while offers are dropped
  // that way: set under mutex_ when the queue is full at an offer, cleared there when the queue
  // has room or the phase changes, the count taken into dropped_ and the stretch at once.
  static constexpr std::uint64_t kDropping = std::uint64_t{1} << 63;
  std::atomic<std::uint64_t> lateDrops_{0};
};

}  // namespace vyr::tools
