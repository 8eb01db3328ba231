#include "clientchannel.h"

#include <utility>
#include <vector>

namespace vyr::tools {

namespace zv = vyr::iface::zorvane;

ClientChannel::ClientChannel(std::string name, std::size_t capacity, Deliver deliver, Closed closed)
    : name_(std::move(name)), state_(std::make_shared<State>()) {
  state_->capacity = capacity;
  state_->deliver = std::move(deliver);
  state_->onClosed = std::move(closed);
  worker_ = std::thread(&ClientChannel::Run, state_);
}

ClientChannel::~ClientChannel() {
  if (worker_.joinable()) {
    Close();
    worker_.join();
  }
}

bool ClientChannel::Offer(const zv::LogMessage& message) {
  {
    std::lock_guard lock(state_->mutex);
    // Entries for a client that is gone are not counted against it.
    if (state_->closed || state_->finishing) return false;
    if (state_->queue.size() >= state_->capacity) {
      ++state_->dropped;
      return false;
    }
    state_->queue.push_back(message);
  }
  state_->wake.notify_one();
  return true;
}

void ClientChannel::Close() { CloseState(*state_, false); }

void ClientChannel::CloseState(State& state, bool entryInHandLost) {
  std::deque<zv::LogMessage> discarded;  // dies after the lock is released
  bool closedNow = false;
  {
    std::lock_guard lock(state.mutex);
    if (entryInHandLost) ++state.dropped;
    if (!state.closed) {
      state.closed = true;
      state.dropped += state.queue.size();
      discarded.swap(state.queue);
      closedNow = true;
    }
  }
  state.wake.notify_one();
  if (closedNow && state.onClosed) state.onClosed();
}

void ClientChannel::BeginFinish() {
  {
    std::lock_guard lock(state_->mutex);
    state_->finishing = true;
  }
  state_->wake.notify_one();
}

bool ClientChannel::Shutdown(std::chrono::milliseconds timeout) {
  BeginFinish();
  if (!worker_.joinable()) return true;
  const auto workerDone = [&](std::chrono::milliseconds wait) {
    std::unique_lock lock(state_->mutex);
    return state_->finished.wait_for(lock, wait, [&] { return state_->workerDone; });
  };
  bool stopped = workerDone(timeout);
  if (!stopped) {
    // Between two deliveries the worker sees the close at once; inside one it cannot.
    Close();
    stopped = workerDone(std::chrono::milliseconds(100));
  }
  if (stopped) {
    worker_.join();
  } else {
    worker_.detach();
  }
  return stopped;
}

bool ClientChannel::IsClosed() const {
  std::lock_guard lock(state_->mutex);
  return state_->closed;
}

ClientChannel::Counts ClientChannel::GetCounts() const {
  std::lock_guard lock(state_->mutex);
  return Counts{state_->delivered, state_->dropped, state_->queue.size()};
}

void ClientChannel::Run(std::shared_ptr<State> state) {
  for (;;) {
    zv::LogMessage message;
    {
      std::unique_lock lock(state->mutex);
      state->wake.wait(lock,
                       [&] { return state->closed || state->finishing || !state->queue.empty(); });
      if (state->closed || state->queue.empty()) break;
      message = std::move(state->queue.front());
      state->queue.pop_front();
    }
    if (!state->deliver(message)) {
      // The entry in hand did not reach the client: it counts as dropped with the rest.
      CloseState(*state, true);
      break;
    }
    std::lock_guard lock(state->mutex);
    ++state->delivered;
  }
  {
    std::lock_guard lock(state->mutex);
    state->workerDone = true;
  }
  state->finished.notify_all();
}

}  // namespace vyr::tools
