// ByteBudget: the bytes that peers make the whole process hold (frames being read, requests
// queued or being served, replies not yet taken), each charged at once to three accounts
// besides the connection's own count (VYR_IPC_MAX_CONNECTION_BYTES, kept by the connection):
//   - the peer's process: VYR_IPC_MAX_PROCESS_BYTES, summed over all connections of that
//     process, so that one process at its bound leaves room for the others;
//   - the peer's user: VYR_IPC_MAX_USER_BYTES, summed over all processes of that user, so that
//     one user leaves room for other users;
//   - the whole process: VYR_IPC_MAX_TOTAL_BYTES.
// All three are enforced in TryTake, together: bytes are taken from all or from none.
//
// At a bound TryTake fails and the connection stops reading (backpressure); it is resumed at the
// next Give. A frame stalled at a bound still ends at the frame timeout, so no bound can hold
// the process for good; a frame larger than the smallest bound (Largest) can never be held and
// closes its connection at its header.
//
// Threading: any thread. `resume` functions run on the thread that gives bytes back, possibly
// with that connection's lock held: they must only hand work to the pool.
// Lifetime: Instance() is made on first use and never destroyed.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace vyr::proglibs::ipc2 {

// For tests: when set, a reader calls it on its own thread, without a lock, right after a
// charge failed and before it takes the connection's lock again: the moment in which bytes
// freed elsewhere must still resume the connection. Null in every program.
inline std::atomic<void (*)()> testAfterChargeFailed{nullptr};

class ByteBudget {
 public:
  struct Bounds {
    std::size_t process;
    std::size_t user;
    std::size_t total;
  };
  // The bytes held for one peer process or one peer user, by all its connections. Its count is
  // guarded by the budget's mutex; it lives as long as a connection of that peer holds it.
  struct Account {
    std::size_t held = 0;
  };
  // Whose bytes they are: the accounts of a connection's peer (none when not known).
  struct Peer {
    std::shared_ptr<Account> process;
    std::shared_ptr<Account> user;
  };

  static ByteBudget& Instance();
  explicit ByteBudget(Bounds bounds) : bounds_(bounds) {}

  // The accounts of the peer process `pid` (none when below 0) and the peer user `user` (none
  // when empty): the same for every connection of that process or user.
  Peer Join(std::int64_t pid, const std::string& user);

  // Takes `bytes` for `peer` if every account stays within its bound; else keeps `resume` to
  // run once at the next Give (in the same step, so that no Give in between is missed).
  bool TryTake(const Peer& peer, std::size_t bytes, std::function<void()> resume);
  // Gives back bytes taken for `peer`; runs the resume functions waiting for room.
  void Give(const Peer& peer, std::size_t bytes);

  std::size_t Held() const;  // by all peers together
  // The largest frame any peer can be charged for.
  std::size_t Largest() const;

 private:
  template <class Key>
  using Accounts = std::unordered_map<Key, std::weak_ptr<Account>>;
  template <class Key>
  std::shared_ptr<Account> JoinLocked(Accounts<Key>& accounts, const Key& key);

  const Bounds bounds_;
  mutable std::mutex mutex_;
  std::size_t held_ = 0;                        // guarded by mutex_
  Accounts<std::int64_t> processes_;            // guarded by mutex_; expired ones swept
  Accounts<std::string> users_;                 // guarded by mutex_; expired ones swept
  std::vector<std::function<void()>> waiting_;  // guarded by mutex_
};

}  // namespace vyr::proglibs::ipc2
