// DurableClients: the clients of zorvane-logd whose names match a --durable pattern. The
// service keeps a position for each name in the journal directory (Positions), and a client
// registering under the name gets, through a DurableFeed, every journal entry after the last
// one it acknowledged, then the live ones (see durablefeed.h for the notices LOGD-RESUME and
// LOGD-GAP). A name registering for the first time receives from then on. A durable name
// belongs to the user that first registered it: another user's registration is refused with a
// log line. A second registration under a name that is connected takes over: the older
// client's channel is closed.
//
// A feed starts (LOGD-RESUME, then the backlog) on the starter thread, kStartDelay after its
// registration: a client's runtime may serve, out of order, deliveries that reach it while its
// registerMonitorClient call still waits for its reply. Until then its entries wait in the
// journal.
//
// Threading: every member may be called from any thread; mutex_ guards the table of feeds and
// the feeds to start, and no feed or channel is called under it. One thread of its own (the
// starter), joined by the destructor. Lifetime: owned by the service (shared with
// LogService); the journal outlives it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <thread>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "durablefeed.h"
#include "journal.h"
#include "logservice.h"
#include "positions.h"

namespace vyr::tools {

class DurableClients final : public LogService::Durable {
 public:
  // The positions are kept in the journal's directory.
  DurableClients(std::shared_ptr<Journal> journal, std::vector<std::string> patterns, std::size_t window, std::size_t capacity,
                 Logger log);

  ~DurableClients() override;
  DurableClients(const DurableClients&) = delete;
  DurableClients& operator=(const DurableClients&) = delete;

  bool Claims(const std::string& name) const override;
  void Register(std::shared_ptr<vyr::iface::zorvane::IMonitorClient> client,
                const std::string& name, ClientTable& clients) override;
  void OnLive(const std::shared_ptr<const vyr::iface::zorvane::LogMessage>& message,
              std::uint64_t seq) override;

  void Save() override { positions_->Save(); }

 private:
  struct Client {
    std::shared_ptr<DurableFeed> feed;
    std::weak_ptr<ClientChannel> channel;
  };
  struct Starting {
    std::shared_ptr<DurableFeed> feed;
    std::chrono::steady_clock::time_point at;
  };
  static constexpr std::chrono::milliseconds kStartDelay{20};

  void RunStarter();

  const std::shared_ptr<Journal> journal_;
  const std::shared_ptr<Positions> positions_;
  const std::size_t window_;
  const std::size_t capacity_;
  const Logger log_;
  std::mutex mutex_;
  std::map<std::string, Client> clients_;  // guarded by mutex_; by name
  std::deque<Starting> starting_;          // guarded by mutex_; oldest first
  bool stop_ = false;                      // guarded by mutex_
  std::condition_variable wake_;
  std::thread starter_;  // last: starts once the rest is made
};

}  // namespace vyr::tools
