/*
 * Sets up each durable client and passes the live entries to its feed. Register checks who owns
 * the name, joins journal feed, delivery and channel, enters the feed in clients_ and queues it
 * for the starter thread, which later calls Start. Acknowledgements come back through the
 * channel's hook, which tells the positions and pumps the feed. mutex_ guards clients_, starting_
 * and stop_, and is released before a feed starts or is offered an entry.
 */
#include "durableclients.h"

#include <utility>

#include "fileio.h"
#include "textescape.h"
#include "vyr/iface/zorvane/pipelineddelivery.h"
#include "vyr/iface/zorvane/zorvaneproxy.h"
#include "vyr/proglibs/ipc2/connectionhandler.h"

namespace vyr::tools {

namespace zv = vyr::iface::zorvane;

namespace {

// A peer's user as positions keep it: its uid where the system has uids, else its SID.
std::string UserOf(const vyr::proglibs::ipc2::PeerCredentials& peer) {
  if (peer.uid >= 0) return std::to_string(peer.uid);
  return peer.user.empty() ? "-1" : peer.user;
}

// "uid 1000", or a SID as it is.
std::string Shown(const std::string& user) {
  return user.rfind("S-", 0) == 0 ? user : "uid " + user;
}

}  // namespace

DurableClients::DurableClients(std::shared_ptr<Journal> journal, std::vector<std::string> patterns,
                               std::size_t window, std::size_t capacity, Logger log)
    : journal_(std::move(journal)),
      positions_(std::make_shared<Positions>(journal_->Dir(), std::move(patterns), log)),
      window_(window),
      capacity_(capacity),
      log_(std::move(log)),
      starter_([this] { RunStarter(); }) {}

bool DurableClients::Claims(const std::string& name) const { return positions_->IsDurable(name); }

void DurableClients::Register(std::shared_ptr<zv::IMonitorClient> client, const std::string& name,
                              ClientTable& clients) {
  std::shared_ptr<vyr::proglibs::ipc2::ConnectionHandler> handler;
  if (const auto proxy = std::dynamic_pointer_cast<zv::MonitorClientProxy>(client)) {
    handler = proxy->GetConnectionHandler();
  }
  // A client in this process is of this process's user.
  const std::string user = handler ? UserOf(handler->GetPeerCredentials()) : fileio::CurrentUser();
  const std::string shown = "'" + EscapeForTerminal(name) + "'";
  const auto known = positions_->Find(name);
  // Checked before anything is changed, so a refused client leaves the owner's position and open
  // channel as they were.
  if (known && known->user != user) {
    log_(LogLevel::Warning, "durable client " + shown + " refused: the name belongs to " +
                                Shown(known->user) + ", not to " + Shown(user));
    return;
  }
  const std::uint64_t next = known ? known->next : journal_->NextSeq();
  // Set before any acknowledgement, so the name has its user from now on; with 501 as the
  // journal's next number, a new client starts at 501 and gets nothing older.
  if (!known) positions_->Set(name, user, next);

  auto feed = std::make_shared<DurableFeed>(*journal_, next, capacity_);
  auto delivery = std::make_shared<zv::PipelinedDelivery>(client, window_);
  auto send = [delivery](const zv::LogMessage& message, ClientChannel::Completion done) {
    return delivery->Deliver(message, std::move(done)) == zv::PipelinedDelivery::Start::kStarted;
  };
  std::weak_ptr<DurableFeed> weakFeed = feed;
  auto acknowledged = [positions = positions_, name, weakFeed](std::uint64_t seq) {
    // Notices are offered with number 0 and must not move the position, but they took queue room
    // too, so the feed is pumped either way.
    if (seq != 0) positions->Acknowledged(name, seq);
    if (const auto f = weakFeed.lock()) f->Pump();
  };
  const auto channel = clients.Add(name, std::move(send), std::move(acknowledged), true);
  if (channel.expired()) return;  // the service is stopping
  if (handler) {
    handler->OnDisconnected([channel] {
      if (const auto open = channel.lock()) open->Close();
    });
  }
  // The feed must know its channel before clients_ makes it visible, because OnLive reads channel_
  // without the feed's lock.
  feed->Attach(channel);
  std::shared_ptr<ClientChannel> previous;
  {
    std::lock_guard lock(mutex_);
    auto& slot = clients_[name];
    previous = slot.channel.lock();
    slot = Client{feed, channel};
  }
  if (previous) {
    log_(LogLevel::Info, "durable client " + shown + " registered again: the older connection "
                                                     "under the name is closed");
    previous->Close();
  }
  log_(LogLevel::Info, "durable client " + shown + " " +
                           (known ? "resumes" : "starts") + " at seq " + std::to_string(next) +
                           " of journal " + journal_->Id());
  // Started by the starter thread once this registration returned: a client's runtime may
  // serve deliveries that reach it while its registerMonitorClient call is still waiting for
  // its reply out of order.
  {
    std::lock_guard lock(mutex_);
    // The delay is the same for every feed and the clock is read under the lock, so starting_
    // stays in order of due time and RunStarter need only look at the front.
    starting_.push_back(Starting{feed, std::chrono::steady_clock::now() + kStartDelay});
  }
  wake_.notify_one();
}

void DurableClients::RunStarter() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (stop_) return;
    if (starting_.empty()) {
      wake_.wait(lock);
      continue;
    }
    const auto due = starting_.front().at;
    if (std::chrono::steady_clock::now() < due) {
      wake_.wait_until(lock, due);
      continue;
    }
    const auto feed = std::move(starting_.front().feed);
    starting_.pop_front();
    // Start offers to the channel, which may complete at once and run hooks; without the lock,
    // registrations and live entries go on meanwhile.
    lock.unlock();
    feed->Start();
    lock.lock();
  }
}

DurableClients::~DurableClients() {
  {
    std::lock_guard lock(mutex_);
    // Set under the lock, so the starter cannot check stop_ and then miss the notify before it
    // waits.
    stop_ = true;
  }
  wake_.notify_one();
  if (starter_.joinable()) starter_.join();
}

void DurableClients::OnLive(const std::shared_ptr<const zv::LogMessage>& message,
                            std::uint64_t seq) {
  std::vector<std::shared_ptr<DurableFeed>> feeds;
  {
    std::lock_guard lock(mutex_);
    if (clients_.empty()) return;
    for (auto it = clients_.begin(); it != clients_.end();) {
      // A live feed whose channel closes after entry 7 marks itself gone when offered 8, and is
      // erased here at 9.
      if (it->second.feed->IsGone()) {
        it = clients_.erase(it);
      } else {
        feeds.push_back(it->second.feed);
        ++it;
      }
    }
  }
  for (const auto& feed : feeds) feed->OnLive(message, seq);
}

}  // namespace vyr::tools
