// Call ids and remembered timeouts.
#include "calls.h"

namespace vyr::proglibs::ipc2 {

std::uint32_t CallIds::Next(const std::function<bool(std::uint32_t)>& inUse) {
  for (;;) {
    const std::uint32_t id = next_++;
    // After 4294967295 the unsigned counter wraps to 0, which is skipped.
    if (next_ == 0) next_ = 1;
    if (id != 0 && !inUse(id) && !IsTimedOut(id)) return id;
  }
}

void CallIds::RememberTimedOut(std::uint32_t id) {
  if (capacity_ == 0 || IsTimedOut(id)) return;
  if (index_.size() >= capacity_) {
    // The index entry goes first, because its key is read from the list's front.
    index_.erase(oldestFirst_.front());
    oldestFirst_.pop_front();
  }
  index_.emplace(id, oldestFirst_.insert(oldestFirst_.end(), id));
}

bool CallIds::TakeTimedOut(std::uint32_t id) {
  const auto it = index_.find(id);
  if (it == index_.end()) return false;
  // The list node goes first, because its iterator is stored in the index entry erased next.
  oldestFirst_.erase(it->second);
  index_.erase(it);
  return true;
}

}  // namespace vyr::proglibs::ipc2
