#include "clienttable.h"

#include <algorithm>
#include <utility>

#include "textescape.h"
#include "words.h"

namespace vyr::tools {

namespace zv = vyr::iface::zorvane;

namespace {
// A channel refused by the runtime is tried again after this long when no completion came.
constexpr std::chrono::milliseconds kStalledRetry{20};

ClientChannel::Settings WithCapacity(std::size_t capacity) {
  ClientChannel::Settings settings;
  settings.capacity = capacity;
  return settings;
}
}  // namespace

void ClientTable::Signals::Wake() {
  {
    std::lock_guard lock(mutex);
    pending = true;
  }
  wake.notify_one();
}

void ClientTable::Signals::Stalled(std::weak_ptr<ClientChannel> channel) {
  std::lock_guard lock(mutex);
  stalled.push_back(std::move(channel));
  stalledCount.store(stalled.size());
  // Not `pending`: the next completion of any channel resumes it, or the reaper after
  // kStalledRetry.
  wake.notify_one();
}

void ClientTable::Signals::Completion() {
  if (stalledCount.load() == 0) return;
  // A channel resumed here may complete at once (a lost connection) and come back here: that
  // one only wakes the reaper, so that this never nests.
  thread_local bool resuming = false;
  if (resuming) {
    Wake();
    return;
  }
  std::weak_ptr<ClientChannel> next;
  {
    std::lock_guard lock(mutex);
    if (stalled.empty()) return;
    next = std::move(stalled.front());
    stalled.pop_front();
    stalledCount.store(stalled.size());
  }
  if (const auto channel = next.lock()) {
    resuming = true;
    channel->Resume();
    resuming = false;
  }
}

ClientTable::ClientTable(const ClientChannel::Settings& settings, Logger log)
    : settings_(settings), log_(std::move(log)) {
  reaper_ = std::thread(&ClientTable::Reap, this);
}

ClientTable::ClientTable(std::size_t queueCapacity, Logger log)
    : ClientTable(WithCapacity(queueCapacity), std::move(log)) {}

ClientTable::~ClientTable() { Shutdown(std::chrono::seconds(2)); }

std::weak_ptr<ClientChannel> ClientTable::Add(const std::string& name, ClientChannel::Send send,
                                              std::function<void(std::uint64_t)> acknowledged,
                                              bool ownerFed) {
  const std::string shown = "'" + EscapeForTerminal(name) + "'";
  // The hooks learn their channel once it is made; nothing calls them before it is offered to.
  auto self = std::make_shared<std::weak_ptr<ClientChannel>>();
  ClientChannel::Hooks hooks;
  hooks.changed = [signals = signals_] { signals->Wake(); };
  hooks.stalled = [signals = signals_, self] { signals->Stalled(*self); };
  hooks.completed = [signals = signals_] { signals->Completion(); };
  hooks.acknowledged = std::move(acknowledged);
  auto channel =
      std::make_shared<ClientChannel>(shown, settings_, std::move(send), log_, std::move(hooks));
  *self = channel;
  {
    std::lock_guard lock(mutex_);
    if (!stopping_) {
      channels_.push_back(channel);
      if (ownerFed) ownerFed_.insert(channel.get());
      ++registered_;
      // Logged before a waiter can see the new client (WaitForClients also wakes on its own
      // timeout), so that this line always comes before what the source does next.
      log_(LogLevel::Info,
           "client " + shown + " registered (" + std::to_string(channels_.size()) + " connected)");
      changed_.notify_all();
      return channel;
    }
  }
  log_(LogLevel::Warning, "client " + shown + " refused: the service is stopping");
  channel->Close();
  return {};
}

void ClientTable::Publish(const zv::LogMessage& message, std::uint64_t seq) {
  // One copy for all clients.
  Publish(std::make_shared<const zv::LogMessage>(message), seq);
}

void ClientTable::Publish(std::shared_ptr<const zv::LogMessage> shared, std::uint64_t seq) {
  std::lock_guard lock(mutex_);
  for (const auto& channel : channels_) {
    if (ownerFed_.empty() || ownerFed_.count(channel.get()) == 0) channel->Offer(shared, seq);
  }
}

bool ClientTable::WaitForClients(std::size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return channels_.size() >= count; });
}

ClientTable::Totals ClientTable::GetTotals() const {
  std::lock_guard lock(mutex_);
  Totals totals;
  totals.registered = registered_;
  totals.delivered = goneDelivered_;
  totals.dropped = goneDropped_;
  for (const auto* list : {&channels_, &departing_}) {
    for (const auto& channel : *list) {
      const auto counts = channel->GetCounts();
      totals.delivered += counts.delivered;
      totals.dropped += counts.dropped;
      if (!channel->IsClosed()) ++totals.clients;
    }
  }
  return totals;
}

bool ClientTable::Shutdown(std::chrono::milliseconds timeout) {
  std::vector<std::shared_ptr<ClientChannel>> channels;
  {
    std::lock_guard lock(mutex_);
    if (stopping_ && !reaper_.joinable()) return true;
    stopping_ = true;
    channels.swap(channels_);
    channels.insert(channels.end(), departing_.begin(), departing_.end());
    departing_.clear();
  }
  changed_.notify_all();
  // Every client gets the same time to receive what is queued for it. The reaper goes on
  // resuming channels that the runtime refused meanwhile.
  for (const auto& channel : channels) channel->BeginFinish();
  bool allAnswered = true;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (const auto& channel : channels) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (!channel->Shutdown(std::max(left, std::chrono::milliseconds(0)))) {
      allAnswered = false;
      log_(LogLevel::Warning,
           "client " + channel->Name() + " does not answer; left behind at shutdown");
    }
    LogGone(*channel);
    const auto counts = channel->GetCounts();
    std::lock_guard lock(mutex_);
    goneDelivered_ += counts.delivered;
    goneDropped_ += counts.dropped;
  }
  {
    std::lock_guard lock(signals_->mutex);
    signals_->stop = true;
  }
  signals_->wake.notify_all();
  if (reaper_.joinable()) reaper_.join();
  return allAnswered;
}

void ClientTable::Reap() {
  for (;;) {
    std::vector<std::weak_ptr<ClientChannel>> stalled;
    {
      std::unique_lock lock(signals_->mutex);
      const auto ready = [&] { return signals_->stop || signals_->pending; };
      if (signals_->stalled.empty()) {
        signals_->wake.wait(lock, [&] { return ready() || !signals_->stalled.empty(); });
      }
      if (!signals_->stalled.empty()) signals_->wake.wait_for(lock, kStalledRetry, ready);
      if (signals_->stop) return;
      signals_->pending = false;
      stalled.assign(signals_->stalled.begin(), signals_->stalled.end());
      signals_->stalled.clear();
      signals_->stalledCount.store(0);
    }
    for (const auto& weak : stalled) {
      if (const auto channel = weak.lock()) channel->Resume();
    }

    // Closed channels leave the table; once their entries in flight settled, their counts are
    // final and they are let go here, with the proxies their send functions hold.
    std::vector<std::shared_ptr<ClientChannel>> settled;
    std::size_t left = 0;
    {
      std::lock_guard lock(mutex_);
      for (auto it = channels_.begin(); it != channels_.end();) {
        if ((*it)->IsClosed()) {
          ownerFed_.erase(it->get());
          departing_.push_back(std::move(*it));
          it = channels_.erase(it);
        } else {
          ++it;
        }
      }
      for (auto it = departing_.begin(); it != departing_.end();) {
        if ((*it)->IsSettled()) {
          const auto counts = (*it)->GetCounts();
          goneDelivered_ += counts.delivered;
          goneDropped_ += counts.dropped;
          settled.push_back(std::move(*it));
          it = departing_.erase(it);
        } else {
          ++it;
        }
      }
      left = channels_.size();
    }
    for (const auto& channel : settled) {
      { const auto send = channel->TakeSend(); }  // the last reference to the client's proxy
      LogGone(*channel);
    }
    if (!settled.empty()) log_(LogLevel::Info, Counted(left, "client", "clients") + " connected");
  }
}

void ClientTable::LogGone(const ClientChannel& channel) {
  const auto counts = channel.GetCounts();
  std::string line = "client " + channel.Name() +
                     " gone: " + Counted(counts.delivered, "entry", "entries") + " delivered, " +
                     std::to_string(counts.dropped) + " dropped";
  if (counts.inFlight > 0) line += ", " + std::to_string(counts.inFlight) + " unanswered";
  log_(LogLevel::Info, line);
}

}  // namespace vyr::tools
