// The process's byte budget, per peer process, per peer user and in all.
#include "budget.h"

#include <algorithm>

#include "settings.h"

namespace vyr::proglibs::ipc2 {

// Settings are read on the first call only, so later changes of the environment do not move the
// bounds. C++ makes the initialisation of a local static thread-safe, so first callers that race
// still get one budget.
ByteBudget& ByteBudget::Instance() {
  static ByteBudget* const instance = [] {
    const Settings s = Settings::ReadProcessWide();
    return new ByteBudget({s.maxProcessBytes, s.maxUserBytes, s.maxTotalBytes});
  }();
  return *instance;
}

namespace {

// Subtracts instead of adding, so that held + bytes cannot overflow; the first test keeps bound -
// held from wrapping. With bound 100 and held 70, 30 bytes fit and 31 do not.
bool Fits(std::size_t held, std::size_t bytes, std::size_t bound) {
  return held <= bound && bytes <= bound - held;
}

}  // namespace

template <class Key>
std::shared_ptr<ByteBudget::Account> ByteBudget::JoinLocked(Accounts<Key>& accounts,
                                                            const Key& key) {
  // Adds an empty entry for a new key; an expired entry is refilled in place.
  std::weak_ptr<Account>& entry = accounts[key];
  std::shared_ptr<Account> account = entry.lock();
  if (account) return account;
  account = std::make_shared<Account>();
  entry = account;
  // The accounts of peers that are gone: swept when the table doubled since the last sweep, so
  // that it stays within twice the peers that hold connections.
  static constexpr std::size_t kFirstSweep = 64;
  // True at sizes 64, 128, 256 and so on, the powers of two. The new entry survives the sweep
  // because the local account still holds it.
  if (accounts.size() >= kFirstSweep && (accounts.size() & (accounts.size() - 1)) == 0) {
    std::erase_if(accounts, [](const auto& item) { return item.second.expired(); });
  }
  return account;
}

ByteBudget::Peer ByteBudget::Join(std::int64_t pid, const std::string& user) {
  std::lock_guard lock(mutex_);
  Peer peer;
  if (pid >= 0) peer.process = JoinLocked(processes_, pid);
  if (!user.empty()) peer.user = JoinLocked(users_, user);
  return peer;
}

bool ByteBudget::TryTake(const Peer& peer, std::size_t bytes, std::function<void()> resume) {
  std::lock_guard lock(mutex_);
  // The bounds: VYR_IPC_MAX_TOTAL_BYTES, VYR_IPC_MAX_PROCESS_BYTES, VYR_IPC_MAX_USER_BYTES.
  if (!Fits(held_, bytes, bounds_.total) ||
      (peer.process && !Fits(peer.process->held, bytes, bounds_.process)) ||
      (peer.user && !Fits(peer.user->held, bytes, bounds_.user))) {
    // Nothing has been charged or reserved here: whoever is resumed must call TryTake again and
    // may fail again.
    waiting_.push_back(std::move(resume));
    return false;
  }
  held_ += bytes;
  if (peer.process) peer.process->held += bytes;
  if (peer.user) peer.user->held += bytes;
  return true;
}

void ByteBudget::Give(const Peer& peer, std::size_t bytes) {
  std::vector<std::function<void()>> resume;
  {
    std::lock_guard lock(mutex_);
    // The counts are unsigned; the clamp makes them stop at 0 instead of wrapping to a huge value
    // that would block every later charge.
    held_ -= std::min(bytes, held_);
    if (peer.process) peer.process->held -= std::min(bytes, peer.process->held);
    if (peer.user) peer.user->held -= std::min(bytes, peer.user->held);
    resume.swap(waiting_);
  }
  // Run after the mutex is released, since a resume function that calls TryTake would otherwise
  // deadlock. One that fails again lands in the emptied list and waits for the next Give.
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
