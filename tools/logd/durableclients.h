// DurableClients: the clients of zorvane-logd whose names match a --durable pattern. The
// service keeps a position for each name in the journal directory (Positions), and a client
// registering under the name gets, through a DurableFeed, every journal entry after the last
// one it acknowledged, then the live ones (see durablefeed.h for the notices LOGD-RESUME and
// LOGD-GAP). A name registering for the first time receives from then on. A durable name
// belongs to the user that first registered it: another user's registration is refused with a
// log line. A second registration under a name that is connected takes over: the older
// client's channel is closed.
//
// A feed starts (LOGD-RESUME, then the backlog) inside the registration: the deliveries are
// one ordered stream of the client's connection, which its runtime serves in order even while
// the registerMonitorClient call still waits for its reply. Durable clients get the
// heartbeats too, as notices (durablefeed.h).
//
// Threading: every member may be called from any thread; mutex_ guards the table of feeds,
// and no feed or channel is called under it. No thread of its own. Lifetime: owned by the
// service (shared with LogService); the journal outlives it.
#pragma once

#include <cstddef>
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

  DurableClients(const DurableClients&) = delete;
  DurableClients& operator=(const DurableClients&) = delete;

  bool Claims(const std::string& name) const override;
  void Register(std::shared_ptr<vyr::iface::zorvane::IMonitorClient> client,
                const std::string& name, ClientTable& clients) override;
  void OnLive(const std::shared_ptr<const vyr::iface::zorvane::LogMessage>& message,
              std::uint64_t seq) override;
  void OnHeartbeat(const vyr::iface::zorvane::LogMessage& heartbeat) override;

  void Save() override { positions_->Save(); }

 private:
  struct Client {
    std::shared_ptr<DurableFeed> feed;
    std::weak_ptr<ClientChannel> channel;
  };
  // The feeds of the clients connected; those gone are taken out.
  std::vector<std::shared_ptr<DurableFeed>> Feeds();

  const std::shared_ptr<Journal> journal_;
  const std::shared_ptr<Positions> positions_;
  const std::size_t window_;
  const std::size_t capacity_;
  const Logger log_;
  std::mutex mutex_;
  std::map<std::string, Client> clients_;  // guarded by mutex_; by name
};

}  // namespace vyr::tools
