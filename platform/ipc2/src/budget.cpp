// The process's byte budget, per peer process, per peer user and in all.
#include "budget.h"

#include <algorithm>

#include "settings.h"

namespace vyr::proglibs::ipc2 {

ByteBudget& ByteBudget::Instance() {
  static ByteBudget* const instance = [] {
    const Settings s = Settings::ReadProcessWide();
    return new ByteBudget({s.maxProcessBytes, s.maxUserBytes, s.maxTotalBytes});
  }();
  return *instance;
}

namespace {

bool Fits(std::size_t held, std::size_t bytes, std::size_t bound) {
  return held <= bound && bytes <= bound - held;
}

// Takes `bytes` back from an account, and forgets it when it holds nothing.
template <class Map, class Key>
void GiveBack(Map& accounts, const Key& key, std::size_t bytes) {
  const auto it = accounts.find(key);
  if (it == accounts.end()) return;
  it->second -= std::min(bytes, it->second);
  if (it->second == 0) accounts.erase(it);
}

}  // namespace

bool ByteBudget::TryTake(const Peer& peer, std::size_t bytes, std::function<void()> resume) {
  std::lock_guard lock(mutex_);
  const bool byProcess = peer.process >= 0;
  const bool byUser = !peer.user.empty();
  const auto process = byProcess ? processes_.find(peer.process) : processes_.end();
  const auto user = byUser ? users_.find(peer.user) : users_.end();
  // The bounds: VYR_IPC_MAX_TOTAL_BYTES, VYR_IPC_MAX_PROCESS_BYTES, VYR_IPC_MAX_USER_BYTES.
  if (!Fits(held_, bytes, bounds_.total) ||
      (byProcess && !Fits(process == processes_.end() ? 0 : process->second, bytes,
                          bounds_.process)) ||
      (byUser && !Fits(user == users_.end() ? 0 : user->second, bytes, bounds_.user))) {
    waiting_.push_back(std::move(resume));
    return false;
  }
  if (bytes == 0) return true;
  held_ += bytes;
  if (byProcess) processes_[peer.process] += bytes;
  if (byUser) users_[peer.user] += bytes;
  return true;
}

void ByteBudget::Give(const Peer& peer, std::size_t bytes) {
  std::vector<std::function<void()>> resume;
  {
    std::lock_guard lock(mutex_);
    held_ -= std::min(bytes, held_);
    if (peer.process >= 0) GiveBack(processes_, peer.process, bytes);
    if (!peer.user.empty()) GiveBack(users_, peer.user, bytes);
    resume.swap(waiting_);
  }
  for (auto& f : resume) f();
}

std::size_t ByteBudget::Held() const {
  std::lock_guard lock(mutex_);
  return held_;
}

std::size_t ByteBudget::Largest() const {
  return std::min({bounds_.process, bounds_.user, bounds_.total});
}

}  // namespace vyr::proglibs::ipc2
