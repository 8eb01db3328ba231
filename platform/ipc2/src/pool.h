// Pool: the runtime's threads, one bounded pool per process, and the Watcher they sleep in.
//
// The watcher is made at the first need (the first connection to watch) and, when the system
// refuses one (short of descriptors, above all), again at the next need: a passing shortage
// fails the connections of its moment, with the reason, and no later one.
//
// An idle connection costs no thread: it is armed in the watcher, and the pool thread that gets
// its notice reads it (and runs the request it read, on that same thread). Tasks (a request
// that a caller read but does not serve itself, a connection to read on) are queued and taken
// by the next free thread.
//
// One thread at a time waits in the watcher. The thread that takes a notice runs its work and
// then goes back to the watcher itself, where the notices that came meanwhile wait for it: a
// burst of notices (one frame to each of many connections) is taken one after the other
// without a thread woken for each. Another thread stands by (Standby) and looks every
// `takeover` (kTakeover, a millisecond) while work runs: it goes to the watcher when the
// threads that run work took nothing for that long (work that blocks without saying so), and
// at once when a thread blocks in a call of its own (Blocked) or nobody runs work at all; when
// it finds a notice waiting that nobody takes (more work than they take on), it runs it. A
// notice therefore waits at most about `takeover` behind work that blocks. When it finds a
// thread in the watcher, the standby sleeps until a thread takes a notice again, so that an
// idle process makes no system call.
//
// Bounds, enforced in StartLocked:
//   - at most maxThreads threads that run (VYR_IPC_MAX_THREADS): at the bound, notices and
//     tasks wait until a thread is free;
//   - a pool thread that waits in a call of its own (Blocked) does not count, so that threads
//     blocked in nested calls never stop others from progressing; at most maxBlocked such
//     extra threads (VYR_IPC_MAX_BLOCKED_THREADS).
// The second bound is enforced in Blocked too: beyond maxBlocked pool threads waiting in calls,
// a further one is not admitted (its call fails at once), so that at least maxThreads threads
// always remain to serve others, whatever peers never answer.
// A thread that cannot be started is reported and retried at the next need; while no thread
// runs at all, EnsureWaiter and Post give false, so that the connection that needs one fails
// visibly instead of waiting for good. No exception of a task ever leaves a pool thread.
//
// There is no periodic timer: alarms (frame deadlines) are kept here and the watcher's alarm
// is set to the earliest one only; the standby's look runs only while work does.
//
// Threading: every operation may be called from any thread; `mutex_` guards the counts, the
// tasks, the targets and the alarms. The pool never calls a target with `mutex_` held.
// Lifetime: Instance() is made on first use and never destroyed (its threads may run while the
// process exits). Other pools (tests) end their threads in the destructor.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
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
  // Makes the system's watcher, or gives none with the reason (Watcher::Make).
  using WatcherMaker = std::function<std::unique_ptr<Watcher>(std::string& error)>;

  static Pool& Instance();

  // The standby's period: how long notices may wait behind threads that run work.
  static constexpr std::chrono::milliseconds kTakeover{1};

  Pool(int maxThreads, int maxBlocked, WatcherMaker makeWatcher, ThreadStarter starter,
       std::chrono::milliseconds takeover = kTakeover);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // The pool's watcher, made now if it was not yet; null with `error` set when the system
  // refuses one now (the next call tries again).
  Watcher* GetWatcher(std::string& error);
  // The pool's watcher once made, else null; for those that added a stream to it.
  Watcher* GetWatcher() { return watcher_.load(std::memory_order_acquire); }

  // A key for Watcher::Add and AlarmAt that leads notices to `target`.
  std::uint64_t Register(std::weak_ptr<PoolTarget> target);
  void Unregister(std::uint64_t key);

  // Makes sure the watcher's notices are taken (after arming a stream): a thread waits in it,
  // or one that runs work comes back to it, or the standby goes there. False when no thread
  // runs and none can be started.
  bool EnsureWaiter();
  // Runs `task` on a pool thread. False, and the task dropped, when no thread runs and none
  // can be started.
  bool Post(std::function<void()> task);
  // Calls OnAlarm of the key's target at or after `when`.
  void AlarmAt(TimePoint when, std::uint64_t key);

  // While it lives, the current thread, if it is one of this pool's, waits in a call of its
  // own and does not count against maxThreads. Not Admitted when maxBlocked of the pool's
  // threads wait so already: the thread must not wait then.
  class Blocked {
   public:
    explicit Blocked(Pool& pool);
    ~Blocked();
    Blocked(const Blocked&) = delete;
    Blocked& operator=(const Blocked&) = delete;
    bool Admitted() const { return admitted_; }

   private:
    Pool* pool_;  // null when the thread is not the pool's, or not admitted
    bool admitted_ = true;
  };

  int Threads() const;  // threads running now (started, not ended)

 private:
  // What a thread started for a need does first.
  enum class Role {
    Watch,    // waits in the watcher (nobody does)
    Standby,  // stands by for the threads that run work
  };
  // The standby: at most one thread that is not in the watcher and runs nothing, which goes to
  // the watcher when the threads that run work do not come back to it (kTakeover).
  enum class Standby {
    None,
    Watching,  // it looks every kTakeover
    Dormant,   // a thread waited in the watcher at its look: it sleeps until work begins again
  };

  void Run(Role role);
  // With mutex_ held. Each is false only when no thread runs and none can be started.
  // A thread waits in the watcher, or one that runs work comes back to it, or the standby
  // takes over (after arming a stream).
  bool EnsureWaiterLocked();
  // The current thread runs work now: someone will take the watcher's notices meanwhile.
  bool CoverLocked();
  // A thread goes to the watcher now (the current one blocks, or nobody runs).
  bool WatchNowLocked();
  // A task was queued: a thread takes it now.
  bool WakeForTaskLocked();
  // Calls a thread that neither waits in the watcher nor runs work (one starting, the
  // standby, an idle one) to the top of its loop, or starts one.
  bool CallOneLocked();
  enum class Start { Started, AtBound, Failed };
  // Starts a thread within the bounds.
  Start StartLocked(Role role);
  // The same, true when a thread started or one runs that will take the work.
  bool StartOrWaitLocked(Role role);
  // What the standby does when its wait ends.
  enum class Look {
    Leave,  // back to the loop (a task, the end, spare)
    Watch,  // to the watcher
    Run,    // runs the notice it took (`taken`)
  };
  Look StandByLocked(std::unique_lock<std::mutex>& lock, Watcher& watcher, Watcher::Event& taken);
  // Runs the work of a notice the current thread took, the lock let go meanwhile.
  void RunNoticeLocked(std::unique_lock<std::mutex>& lock, const Watcher::Event& event);
  void RunAlarms();

  const int maxThreads_;
  const int maxBlocked_;
  const std::chrono::milliseconds takeover_;
  const WatcherMaker makeWatcher_;
  const ThreadStarter starter_;
  // Made once, by GetWatcher under mutex_, and kept for the pool's life; read without the lock.
  std::atomic<Watcher*> watcher_{nullptr};
  std::unique_ptr<Watcher> ownedWatcher_;  // guarded by mutex_

  mutable std::mutex mutex_;
  std::condition_variable changed_;  // a task came (no watcher), a thread ended, a watcher came
  std::condition_variable idleChanged_;     // for idle threads: a task, a standby or watcher wanted
  std::condition_variable standbyChanged_;  // for the standby: a task, a watcher wanted, work began
  bool stopping_ = false;            // guarded by mutex_
  int threads_ = 0;                  // guarded by mutex_: started and not ended
  int starting_ = 0;                 // guarded by mutex_: started, not yet running
  int waiting_ = 0;                  // guarded by mutex_: in Watcher::Wait, or about to be
  int busy_ = 0;                     // guarded by mutex_: running a notice or a task
  int blocked_ = 0;                  // guarded by mutex_: in a call of their own
  int idle_ = 0;                     // guarded by mutex_: waiting in idleChanged_
  bool wanted_ = false;              // guarded by mutex_: a thread is asked to the watcher now
  Standby standby_ = Standby::None;  // guarded by mutex_
  int standbyCalls_ = 0;             // guarded by mutex_: threads started or woken to be it
  std::uint64_t progress_ = 0;       // guarded by mutex_: notices and tasks taken, ever
  int failedStarts_ = 0;             // guarded by mutex_: since the last thread started
  std::deque<std::function<void()>> tasks_;                               // guarded by mutex_
  std::uint64_t nextKey_ = 1;                                             // guarded by mutex_
  std::unordered_map<std::uint64_t, std::weak_ptr<PoolTarget>> targets_;  // guarded by mutex_
  std::multimap<TimePoint, std::uint64_t> alarms_;                        // guarded by mutex_
};

}  // namespace vyr::proglibs::ipc2
