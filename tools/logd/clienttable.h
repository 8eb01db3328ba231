// ClientTable: the monitor clients of zorvane-logd, one ClientChannel each, and the fan-out of
// every entry to all of them.
//
// Publish offers the entry to every open channel without waiting for any client: each channel
// sends what its window allows and its completions send the rest. The table has one thread of
// its own whatever the number of clients, the reaper: it takes a closed channel (its client's
// connection is gone) out of the table, logs what the client received and missed once the
// entries it had in flight settled, and lets its proxy go. The channels that the runtime
// refused to take an entry from while they had none in flight (its bound of outstanding calls
// was reached) are resumed in the order they were refused: one by each completion of any
// channel, before that channel sends its next entry, and the rest by the reaper after a short
// wait.
//
// Threading: every operation may be called from any thread. mutex_ guards the table; the table
// offers to its channels under it, and what a channel calls back (its hooks) takes only
// signals_, never mutex_. The logger is called under mutex_ and by the channels under theirs,
// and must not call into the table. Lifetime: Shutdown (or the destructor) closes every
// channel; the table outlives its channels' hooks, since Shutdown waits for the reaper.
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
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "clientchannel.h"
#include "loglevel.h"
#include "vyr/iface/zorvane/logmessage.h"

namespace vyr::tools {

class ClientTable {
 public:
  struct Totals {
    std::size_t clients = 0;       // open now
    std::uint64_t registered = 0;  // ever
    std::uint64_t delivered = 0;   // to all clients, those gone included
    std::uint64_t dropped = 0;
  };

  ClientTable(const ClientChannel::Settings& settings, Logger log);
  ClientTable(std::size_t queueCapacity, Logger log);
  ~ClientTable();
  ClientTable(const ClientTable&) = delete;
  ClientTable& operator=(const ClientTable&) = delete;

  // Adds a client under `name` (shown escaped in the log). The table owns the channel; the
  // weak reference lets a connection's death notice close it. `acknowledged` is told the
  // sequence number of each entry delivered to this client, in order.
  // With `ownerFed` (a durable client, DurableFeed) Publish passes the channel over: its owner
  // offers its entries.
  std::weak_ptr<ClientChannel> Add(const std::string& name, ClientChannel::Send send,
                                   std::function<void(std::uint64_t seq)> acknowledged = {},
                                   bool ownerFed = false);

  // Offers `message` to every open client, with its sequence number (0 without a journal).
  void Publish(const vyr::iface::zorvane::LogMessage& message, std::uint64_t seq = 0);
  // The same for an entry already shared, so that the source's one copy goes to every client.
  void Publish(std::shared_ptr<const vyr::iface::zorvane::LogMessage> message,
               std::uint64_t seq = 0);

  // Waits until `count` clients are open or `timeout` passed; true when they are.
  bool WaitForClients(std::size_t count, std::chrono::milliseconds timeout);

  Totals GetTotals() const;

  // Lets every client receive what is queued for it, up to `timeout` in all, then closes the
  // channels; false when a client still had entries in flight then (one that does not
  // answer). Registrations after it are refused.
  bool Shutdown(std::chrono::milliseconds timeout);

 private:
  void Reap();
  void LogGone(const ClientChannel& channel);

  const ClientChannel::Settings settings_;
  const Logger log_;

  mutable std::mutex mutex_;
  std::condition_variable changed_;  // a client came
  // Guarded by mutex_:
  std::vector<std::shared_ptr<ClientChannel>> channels_;   // open, or closed and not yet reaped
  std::vector<std::shared_ptr<ClientChannel>> departing_;  // closed, entries still in flight
  std::set<const ClientChannel*> ownerFed_;                // of channels_: not published to
  bool stopping_ = false;
  std::uint64_t registered_ = 0;
  std::uint64_t goneDelivered_ = 0;  // counts of clients no longer listed
  std::uint64_t goneDropped_ = 0;

  // What the channels' hooks tell the reaper; shared with the hooks, which may run after the
  // table is gone (a completion of a client that answered only after the shutdown).
  struct Signals {
    std::mutex mutex;
    std::condition_variable wake;
    // Guarded by mutex:
    bool pending = false;  // a channel closed or settled, or a completion came for the stalled
    bool stop = false;
    std::deque<std::weak_ptr<ClientChannel>> stalled;  // the first refused is resumed first
    std::atomic<std::size_t> stalledCount{0};          // stalled.size(), read without the lock

    void Wake();
    void Stalled(std::weak_ptr<ClientChannel> channel);
    // Resumes the channel stalled longest, on the completing thread.
    void Completion();
  };
  const std::shared_ptr<Signals> signals_ = std::make_shared<Signals>();
  std::thread reaper_;
};

}  // namespace vyr::tools
