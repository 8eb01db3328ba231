// Pool: the runtime's threads, one bounded pool per process, and the Watcher they sleep in.
//
// An idle connection costs no thread: it is armed in the watcher, and the pool thread that gets
// its notice reads it (and runs the request it read, on that same thread). Threads wait in the
// watcher all at once; each notice wakes one of them. Tasks (a request that a caller read but
// does not serve itself, a connection to read on) are queued and taken by the next free thread.
//
// Bounds, enforced in EnsureWaiterLocked:
//   - at most maxThreads threads that run (VYR_IPC_MAX_THREADS): at the bound, notices and
//     tasks wait until a thread is free;
//   - a pool thread that waits in a call of its own (Blocked) does not count, so that threads
//     blocked in nested calls never stop others from progressing; at most maxBlocked such
//     extra threads (VYR_IPC_MAX_BLOCKED_THREADS).
// A thread that cannot be started is reported and retried at the next need; while no thread
// runs at all, EnsureWaiter and Post give false, so that the connection that needs one fails
// visibly instead of waiting for good. No exception of a task ever leaves a pool thread.
//
// There is no periodic timer: alarms (frame deadlines) are kept here and the watcher's alarm
// is set to the earliest one only.
//
// Threading: every operation may be called from any thread; `mutex_` guards the counts, the
// tasks, the targets and the alarms. The pool never calls a target with `mutex_` held.
// Lifetime: Instance() is made on first use and never destroyed (its threads may run while the
// process exits). Other pools (tests) end their threads in the destructor.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "transport/watcher.h"

namespace vyr::proglibs::ipc2 {

// What the pool tells a connection. Called on a pool thread, without the pool's lock.
class PoolTarget {
 public:
  virtual ~PoolTarget() = default;
  // The stream registered with the target's key became readable (one notice per Arm).
  virtual void OnReadable() = 0;
  // The stream registered with the target's key takes bytes again (one notice per
  // ArmWritable).
  virtual void OnWritable() = 0;
  // An alarm asked for with AlarmAt came due (the target checks what is due itself).
  virtual void OnAlarm() = 0;
};

class Pool {
 public:
  // Starts a thread running the function; raises when it cannot.
  using ThreadStarter = std::function<void(std::function<void()>)>;

  static Pool& Instance();

  Pool(int maxThreads, int maxBlocked, std::unique_ptr<Watcher> watcher, ThreadStarter starter);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // The pool's watcher, or null when the system gave none (then nothing can be watched).
  Watcher* GetWatcher() { return watcher_.get(); }

  // A key for Watcher::Add and AlarmAt that leads notices to `target`.
  std::uint64_t Register(std::weak_ptr<PoolTarget> target);
  void Unregister(std::uint64_t key);

  // Makes sure a thread waits in the watcher (after arming a stream). False when no thread
  // runs and none can be started.
  bool EnsureWaiter();
  // Runs `task` on a pool thread. False, and the task dropped, when no thread runs and none
  // can be started.
  bool Post(std::function<void()> task);
  // Calls OnAlarm of the key's target at or after `when`.
  void AlarmAt(TimePoint when, std::uint64_t key);

  // While it lives, the current thread, if it is one of this pool's, waits in a call of its
  // own and does not count against maxThreads.
  class Blocked {
   public:
    explicit Blocked(Pool& pool);
    ~Blocked();
    Blocked(const Blocked&) = delete;
    Blocked& operator=(const Blocked&) = delete;

   private:
    Pool* pool_;  // null when the thread is not the pool's
  };

  int Threads() const;  // threads running now (started, not ended)

 private:
  void Run();
  // With mutex_ held: starts a thread when none waits and the bounds allow one. False when it
  // could not start one and none runs.
  bool EnsureWaiterLocked();
  void RunAlarms();

  const int maxThreads_;
  const int maxBlocked_;
  const std::unique_ptr<Watcher> watcher_;
  const ThreadStarter starter_;

  mutable std::mutex mutex_;
  std::condition_variable changed_;  // a task came (no watcher), or a thread ended
  bool stopping_ = false;            // guarded by mutex_
  int threads_ = 0;                  // guarded by mutex_: started and not ended
  int waiting_ = 0;                  // guarded by mutex_: in Watcher::Wait, or about to be
  int blocked_ = 0;                  // guarded by mutex_: in a call of their own
  int failedStarts_ = 0;             // guarded by mutex_: since the last thread started
  std::deque<std::function<void()>> tasks_;                               // guarded by mutex_
  std::uint64_t nextKey_ = 1;                                             // guarded by mutex_
  std::unordered_map<std::uint64_t, std::weak_ptr<PoolTarget>> targets_;  // guarded by mutex_
  std::multimap<TimePoint, std::uint64_t> alarms_;                        // guarded by mutex_
};

}  // namespace vyr::proglibs::ipc2
