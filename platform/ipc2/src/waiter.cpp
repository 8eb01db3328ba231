#include "waiter.h"

namespace vyr::proglibs::ipc2 {

const std::shared_ptr<Waiter>& Waiter::ThisThread() {
  thread_local const std::shared_ptr<Waiter> waiter = std::make_shared<Waiter>();
  return waiter;
}

bool Waiter::Take(TimePoint deadline) {
  std::unique_lock lock(mutex_);
  if (deadline == Forever) {
    cv_.wait(lock, [this] { return posted_; });
  } else if (!cv_.wait_until(lock, deadline, [this] { return posted_; })) {
    return false;
  }
  posted_ = false;
  return true;
}

void Waiter::Post() {
  {
    std::lock_guard lock(mutex_);
    posted_ = true;
  }
  // After the lock: woken under it, the thread would block on it at once.
  cv_.notify_one();
}

}  // namespace vyr::proglibs::ipc2
