#include "clienttable.h"

#include <algorithm>
#include <utility>

#include "textescape.h"
#include "vyr/diagnostics/sink.h"
#include "words.h"

namespace vyr::tools {

namespace zv = vyr::iface::zorvane;

namespace {
constexpr std::chrono::seconds kReapTimeout{5};
}  // namespace

ClientTable::ClientTable(std::size_t queueCapacity, Logger log)
    : queueCapacity_(queueCapacity), log_(std::move(log)) {
  reaper_ = std::thread(&ClientTable::Reap, this);
}

ClientTable::~ClientTable() { Shutdown(std::chrono::seconds(2)); }

std::weak_ptr<ClientChannel> ClientTable::Add(const std::string& name,
                                              ClientChannel::Deliver deliver) {
  const std::string shown = "'" + EscapeForTerminal(name) + "'";
  auto channel = std::make_shared<ClientChannel>(shown, queueCapacity_, std::move(deliver),
                                                 [this] { NotifyClosed(); });
  std::weak_ptr<ClientChannel> weak = channel;
  bool added = false;
  {
    std::lock_guard lock(mutex_);
    if (!stopping_) {
      entries_.push_back(Entry{channel});
      ++registered_;
      added = true;
      // Logged before a waiter can see the new client (WaitForClients also wakes on its own
      // timeout), so that this line always comes before what the source does next.
      log_(LogLevel::Info,
           "client " + shown + " registered (" + std::to_string(entries_.size()) + " connected)");
    }
  }
  if (!added) {
    // Too late: the service is stopping. The channel closes and dies outside the lock, since
    // closing calls back into the table.
    log_(LogLevel::Warning, "client " + shown + " refused: the service is stopping");
    channel->Shutdown(std::chrono::seconds(1));
    return {};
  }
  channel.reset();
  changed_.notify_all();
  return weak;
}

void ClientTable::Publish(const zv::LogMessage& message) {
  std::lock_guard lock(mutex_);
  for (auto& entry : entries_) {
    if (entry.channel->IsClosed()) continue;
    const bool queued = entry.channel->Offer(message);
    if (!queued && !entry.dropping && !entry.channel->IsClosed()) {
      entry.dropping = true;
      entry.droppedBefore = entry.channel->GetCounts().dropped - 1;
      log_(LogLevel::Warning, "client " + entry.channel->Name() + ": its queue of " +
                                  Counted(queueCapacity_, "entry", "entries") +
                                  " is full; entries for it are dropped");
    } else if (queued && entry.dropping) {
      entry.dropping = false;
      const auto dropped = entry.channel->GetCounts().dropped - entry.droppedBefore;
      log_(LogLevel::Info, "client " + entry.channel->Name() + ": its queue has room again; " +
                               Counted(dropped, "entry was", "entries were") + " dropped for it");
    }
  }
}

bool ClientTable::WaitForClients(std::size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return entries_.size() >= count; });
}

ClientTable::Totals ClientTable::GetTotals() const {
  std::lock_guard lock(mutex_);
  Totals totals;
  totals.registered = registered_;
  totals.delivered = goneDelivered_;
  totals.dropped = goneDropped_;
  for (const auto& entry : entries_) {
    const auto counts = entry.channel->GetCounts();
    totals.delivered += counts.delivered;
    totals.dropped += counts.dropped;
    if (!entry.channel->IsClosed()) ++totals.clients;
  }
  return totals;
}

bool ClientTable::Shutdown(std::chrono::milliseconds timeout) {
  std::vector<Entry> entries;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    entries.swap(entries_);
  }
  changed_.notify_all();
  if (reaper_.joinable()) reaper_.join();
  // Every client gets the same time to receive what is queued for it.
  for (auto& entry : entries) entry.channel->BeginFinish();
  bool allStopped = true;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (auto& entry : entries) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (!entry.channel->Shutdown(std::max(left, std::chrono::milliseconds(0)))) {
      allStopped = false;
      log_(LogLevel::Warning,
           "client " + entry.channel->Name() + " does not answer; left behind at shutdown");
    }
    LogGone(*entry.channel);
    const auto counts = entry.channel->GetCounts();
    std::lock_guard lock(mutex_);
    goneDelivered_ += counts.delivered;
    goneDropped_ += counts.dropped;
  }
  return allStopped;
}

void ClientTable::NotifyClosed() {
  {
    std::lock_guard lock(mutex_);
    reapPending_ = true;
  }
  changed_.notify_all();
}

void ClientTable::Reap() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return stopping_ || reapPending_; });
    if (stopping_) return;
    reapPending_ = false;
    // Each closed channel with the counts already added to the totals of those gone.
    std::vector<std::pair<Entry, ClientChannel::Counts>> closed;
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (it->channel->IsClosed()) {
        const auto counts = it->channel->GetCounts();
        goneDelivered_ += counts.delivered;
        goneDropped_ += counts.dropped;
        closed.emplace_back(std::move(*it), counts);
        it = entries_.erase(it);
      } else {
        ++it;
      }
    }
    const std::size_t left = entries_.size();
    // The closed channels stop and die with the lock released: their workers may be calling
    // back into the table. A worker that was inside a delivery when its channel closed counts
    // that entry, delivered or lost, only now: the difference is added once it has stopped.
    lock.unlock();
    for (auto& [entry, counted] : closed) {
      entry.channel->Shutdown(kReapTimeout);
      const auto counts = entry.channel->GetCounts();
      {
        std::lock_guard relock(mutex_);
        goneDelivered_ += counts.delivered - counted.delivered;
        goneDropped_ += counts.dropped - counted.dropped;
      }
      LogGone(*entry.channel);
    }
    if (!closed.empty()) log_(LogLevel::Info, Counted(left, "client", "clients") + " connected");
    closed.clear();
    lock.lock();
  }
}

void ClientTable::LogGone(const ClientChannel& channel) {
  const auto counts = channel.GetCounts();
  log_(LogLevel::Info, "client " + channel.Name() +
                           " gone: " + Counted(counts.delivered, "entry", "entries") +
                           " delivered, " + std::to_string(counts.dropped) + " dropped");
}

}  // namespace vyr::tools
