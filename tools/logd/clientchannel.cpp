#include "clientchannel.h"

#include <exception>
#include <utility>

#include "textescape.h"

namespace vyr::tools {

namespace zv = vyr::iface::zorvane;

ClientChannel::ClientChannel(std::string name, const Settings& settings, Send send, Logger log,
                             Hooks hooks)
    : name_(std::move(name)),
      capacity_(settings.capacity),
      window_(settings.window == 0 ? 1 : settings.window),
      now_(settings.now ? settings.now : Clock([] { return std::chrono::steady_clock::now(); })),
      log_(std::move(log)),
      hooks_(std::move(hooks)),
      send_(std::move(send)),
      stretch_(settings.capacity, settings.logFloor) {}

bool ClientChannel::Offer(const zv::LogMessage& message, std::uint64_t seq) {
  return Offer(std::make_shared<const zv::LogMessage>(message), seq);
}

bool ClientChannel::Offer(Message message, std::uint64_t seq) {
  // While a stretch of drops runs, an offer is dropped and counted without the lock: a source
  // far faster than its client would otherwise take the lock for every entry it drops, against
  // the threads that deliver.
  for (std::uint64_t v = lateDrops_.load(); v & kDropping;) {
    if (lateDrops_.compare_exchange_weak(v, v + 1)) return false;
  }
  std::unique_lock lock(mutex_);
  // Entries for a client that is gone are not counted against it. A finishing channel takes
  // only what its owner still owes.
  if (phase_ == Phase::kClosed || (phase_ == Phase::kFinishing && !owed_)) return false;
  if (queue_.size() >= capacity_) {
    TakeLateDropsLocked();
    ++dropped_;
    if (const auto line = stretch_.Dropped(now_())) Log(LogLevel::Warning, *line);
    // The next offers are dropped without the lock, until the queue has room.
    lateDrops_.store(kDropping);
    return false;
  }
  queue_.push_back(Queued{std::move(message), seq});
  Run(lock);
  return true;
}

void ClientChannel::TakeLateDropsLocked() {
  const std::uint64_t late = lateDrops_.exchange(0) & ~kDropping;
  dropped_ += late;
  stretch_.DroppedMore(late);
}

void ClientChannel::Resume() {
  std::unique_lock lock(mutex_);
  stallTold_ = false;  // the owner took it off its list
  Run(lock);
}

void ClientChannel::Close() {
  bool closedNow = false;
  {
    std::unique_lock lock(mutex_);
    closedNow = CloseLocked();
    Run(lock);
  }
  if (closedNow && hooks_.changed) hooks_.changed();
}

bool ClientChannel::CloseLocked() {
  TakeLateDropsLocked();
  if (phase_ == Phase::kClosed) return false;
  phase_ = Phase::kClosed;
  dropped_ += queue_.size();
  queue_.clear();
  return true;
}

void ClientChannel::BeginFinish() {
  std::lock_guard lock(mutex_);
  if (phase_ == Phase::kOpen) phase_ = Phase::kFinishing;
  TakeLateDropsLocked();  // what a finishing channel takes is looked at under the lock again
}

void ClientChannel::SetOwed(bool owed) {
  std::lock_guard lock(mutex_);
  owed_ = owed;
  TakeLateDropsLocked();
  if (Idle()) idle_.notify_all();
}

bool ClientChannel::Shutdown(std::chrono::milliseconds timeout) {
  BeginFinish();
  std::unique_lock lock(mutex_);
  if (idle_.wait_for(lock, timeout, [&] { return Idle(); })) return true;
  const bool closedNow = CloseLocked();
  Run(lock);
  const bool settled = inFlight_.empty();
  lock.unlock();
  if (closedNow && hooks_.changed) hooks_.changed();
  return settled;
}

bool ClientChannel::Idle() const {
  return inFlight_.empty() && ((queue_.empty() && !owed_) || phase_ == Phase::kClosed);
}

bool ClientChannel::IsClosed() const {
  std::lock_guard lock(mutex_);
  return phase_ == Phase::kClosed;
}

bool ClientChannel::IsSettled() const {
  std::lock_guard lock(mutex_);
  return phase_ == Phase::kClosed && inFlight_.empty() && !running_;
}

ClientChannel::Counts ClientChannel::GetCounts() const {
  std::lock_guard lock(mutex_);
  const std::uint64_t late = lateDrops_.load() & ~kDropping;
  return Counts{delivered_, dropped_ + late, queue_.size(), inFlight_.size()};
}

ClientChannel::Send ClientChannel::TakeSend() {
  std::lock_guard lock(mutex_);
  return std::move(send_);
}

void ClientChannel::Completed(std::uint64_t index, bool delivered) {
  bool closedNow = false;
  {
    std::lock_guard lock(mutex_);
    inFlight_[index - firstIndex_].outcome = delivered ? Outcome::kDelivered : Outcome::kLost;
    // An entry that did not arrive means the client's connection is gone.
    if (!delivered) closedNow = CloseLocked();
  }
  // The runtime's slot that this call held is free now: a channel that the runtime refused
  // gets the chance to take it before this one sends its next entry, so that channels with
  // entries in flight cannot keep all the slots to themselves.
  if (hooks_.completed) hooks_.completed();
  {
    std::unique_lock lock(mutex_);
    Run(lock);
  }
  if (closedNow && hooks_.changed) hooks_.changed();
}

void ClientChannel::Run(std::unique_lock<std::mutex>& lock) {
  if (running_) {
    again_ = true;
    return;
  }
  running_ = true;
  bool stalled = false;
  bool closedNow = false;
  do {
    again_ = false;
    // Settle what completed, in the order sent, so that the acknowledgements keep that order.
    while (!inFlight_.empty() && inFlight_.front().outcome != Outcome::kPending) {
      const Slot slot = inFlight_.front();
      inFlight_.pop_front();
      ++firstIndex_;
      if (slot.outcome == Outcome::kLost) {
        ++dropped_;
        continue;
      }
      ++delivered_;
      if (hooks_.acknowledged) {
        lock.unlock();
        hooks_.acknowledged(slot.seq);
        lock.lock();
      }
    }
    if (lateDrops_.load() != 0) TakeLateDropsLocked();
    if (const auto line = stretch_.Drained(queue_.size())) Log(LogLevel::Info, *line);
    // Send while the window has room. Only this thread adds slots, so the last one is ours.
    while (phase_ != Phase::kClosed && !queue_.empty() && inFlight_.size() < window_ && send_) {
      Queued next = std::move(queue_.front());
      queue_.pop_front();
      if (lateDrops_.load() != 0) TakeLateDropsLocked();  // the queue has room again
      const std::uint64_t index = firstIndex_ + inFlight_.size();
      inFlight_.push_back(Slot{next.seq, Outcome::kPending});
      const Send send = send_;  // TakeSend may empty the member meanwhile
      lock.unlock();
      bool started = false;
      std::string failure;
      try {
        started = send(*next.message, [self = shared_from_this(), index](bool delivered) {
          self->Completed(index, delivered);
        });
      } catch (const std::exception& e) {
        failure = e.what();
      }
      lock.lock();
      if (!failure.empty()) {
        // The entry did not leave: it counts as dropped, and the client is given up.
        inFlight_.pop_back();
        ++dropped_;
        Log(LogLevel::Warning, "a delivery failed: " + EscapeForTerminal(failure));
        closedNow = CloseLocked() || closedNow;
        break;
      }
      if (!started) {
        inFlight_.pop_back();
        if (phase_ == Phase::kClosed) {
          ++dropped_;
        } else {
          queue_.push_front(std::move(next));
        }
        // With entries in flight their completions resume the channel. The owner is told
        // once, until it resumes the channel.
        stalled = inFlight_.empty() && !again_ && !stallTold_;
        if (stalled) stallTold_ = true;
        break;
      }
    }
  } while (again_);
  running_ = false;
  const bool idle = Idle();
  const bool settledNow = phase_ == Phase::kClosed && inFlight_.empty() && !settledTold_;
  if (settledNow) settledTold_ = true;
  if (idle) idle_.notify_all();
  if (!stalled && !closedNow && !settledNow) return;
  lock.unlock();
  if ((closedNow || settledNow) && hooks_.changed) hooks_.changed();
  if (stalled && hooks_.stalled) hooks_.stalled();
  lock.lock();
}

void ClientChannel::Log(LogLevel level, const std::string& text) const {
  if (log_) log_(level, "client " + name_ + ": " + text);
}

}  // namespace vyr::tools
