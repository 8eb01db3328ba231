// ClientTable: the monitor clients of zorvane-logd, one ClientChannel each, and the fan-out of
// every entry to all of them.
//
// Publish offers the entry to every open channel without waiting for any client. A channel that
// closes (its client's connection is gone) is taken out of the table by the table's reaper
// thread, which logs what the client received and what it missed. When a client's queue runs
// full, the start and the end of each such stretch are logged with the number of entries that
// were dropped for it.
//
// Threading: every operation may be called from any thread. mutex_ guards the table; the table
// calls into a channel (Offer) under it, but never closes or destroys a channel under it, since
// a closing channel calls back into the table. The logger is called under mutex_ too (so that a
// registration is logged before anyone sees the new client) and must not call into the table.
// Lifetime: Shutdown (or the destructor) closes every channel; the table outlives its channels.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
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

  ClientTable(std::size_t queueCapacity, Logger log);
  ~ClientTable();
  ClientTable(const ClientTable&) = delete;
  ClientTable& operator=(const ClientTable&) = delete;

  // Adds a client under `name` (shown escaped in the log). The table owns the channel; the
  // weak reference lets a connection's death notice close it.
  std::weak_ptr<ClientChannel> Add(const std::string& name, ClientChannel::Deliver deliver);

  // Offers `message` to every open client.
  void Publish(const vyr::iface::zorvane::LogMessage& message);

  // Waits until `count` clients are open or `timeout` passed; true when they are.
  bool WaitForClients(std::size_t count, std::chrono::milliseconds timeout);

  Totals GetTotals() const;

  // Lets every client receive what is queued for it, up to `timeout` in all, then closes the
  // channels; false when a worker is still stuck in a delivery to a client that does not
  // answer. Registrations after it are refused.
  bool Shutdown(std::chrono::milliseconds timeout);

 private:
  struct Entry {
    std::shared_ptr<ClientChannel> channel;
    std::uint64_t droppedBefore = 0;  // the channel's drop count when its queue last ran full
    bool dropping = false;
  };

  void NotifyClosed();
  void Reap();
  void LogGone(const ClientChannel& channel);

  const std::size_t queueCapacity_;
  const Logger log_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;  // a client came or a channel closed
  std::vector<Entry> entries_;       // guarded by mutex_
  bool reapPending_ = false;         // guarded by mutex_
  bool stopping_ = false;            // guarded by mutex_
  std::uint64_t registered_ = 0;     // guarded by mutex_
  std::uint64_t goneDelivered_ = 0;  // guarded by mutex_; counts of clients no longer listed
  std::uint64_t goneDropped_ = 0;    // guarded by mutex_
  std::thread reaper_;
};

}  // namespace vyr::tools
