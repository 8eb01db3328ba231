// The process's byte budget.
#include "budget.h"

#include "settings.h"

namespace vyr::proglibs::ipc2 {

ByteBudget& ByteBudget::Instance() {
  static ByteBudget* const instance = new ByteBudget(Settings::ReadProcessWide().maxTotalBytes);
  return *instance;
}

bool ByteBudget::TryTake(std::size_t bytes, std::function<void()> resume) {
  std::lock_guard lock(mutex_);
  if (bytes > limit_ - held_) {
    waiting_.push_back(std::move(resume));
    return false;
  }
  held_ += bytes;
  return true;
}

void ByteBudget::Give(std::size_t bytes) {
  std::vector<std::function<void()>> resume;
  {
    std::lock_guard lock(mutex_);
    held_ -= bytes < held_ ? bytes : held_;
    resume.swap(waiting_);
  }
  for (auto& f : resume) f();
}

std::size_t ByteBudget::Held() const {
  std::lock_guard lock(mutex_);
  return held_;
}

}  // namespace vyr::proglibs::ipc2
