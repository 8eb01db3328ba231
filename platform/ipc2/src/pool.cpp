// The process's thread pool.
#include "pool.h"

#include <exception>
#include <new>
#include <thread>

#include "transport/lifetime.h"
#include "report.h"
#include "settings.h"

namespace vyr::proglibs::ipc2 {

namespace {

constexpr const char* kFunction = "vyr::proglibs::ipc2::Pool";
thread_local Pool* tlsPool = nullptr;  // the pool whose thread this is

// Runs `f`; an exception (std::bad_alloc above all) is reported, never passed on.
template <class F>
void Guarded(const char* what, F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    VYR_IPC_REPORT(kFunction, "A runtime thread caught an exception in %s: %s", what, e.what());
  } catch (...) {
    VYR_IPC_REPORT(kFunction, "A runtime thread caught an unknown exception in %s", what);
  }
}

}  // namespace

Pool& Pool::Instance() {
  static Pool* const instance = [] {
    // The pool's threads run this library's code until the process ends.
    static const int here = 0;
    KeepLoaded(&here);
    const Settings settings = Settings::ReadProcessWide();
    return new Pool(settings.maxThreads, settings.maxBlockedThreads, &Watcher::Make,
                    [](std::function<void()> run) { std::thread(std::move(run)).detach(); });
  }();
  return *instance;
}

Pool::Pool(int maxThreads, int maxBlocked, WatcherMaker makeWatcher, ThreadStarter starter,
           std::chrono::milliseconds takeover)
    : maxThreads_(maxThreads < 1 ? 1 : maxThreads),
      maxBlocked_(maxBlocked < 0 ? 0 : maxBlocked),
      takeover_(takeover),
      makeWatcher_(std::move(makeWatcher)),
      starter_(std::move(starter)) {}

Watcher* Pool::GetWatcher(std::string& error) {
  if (Watcher* made = watcher_.load(std::memory_order_acquire)) return made;
  std::lock_guard lock(mutex_);
  if (ownedWatcher_ == nullptr) {
    std::string why;
    std::unique_ptr<Watcher> made = makeWatcher_ ? makeWatcher_(why) : nullptr;
    if (made == nullptr) {
      error = "the system gives no watcher now (" + (why.empty() ? "no reason given" : why) +
              "); tried again at the next need";
      return nullptr;
    }
    ownedWatcher_ = std::move(made);
    watcher_.store(ownedWatcher_.get(), std::memory_order_release);
    if (!alarms_.empty()) ownedWatcher_->SetAlarm(alarms_.begin()->first);
    changed_.notify_all();  // threads that waited for tasks wait in the watcher from now on
  }
  return ownedWatcher_.get();
}

Pool::~Pool() {
  std::unique_lock lock(mutex_);
  stopping_ = true;
  for (int i = 0; i < threads_; ++i) {
    if (Watcher* watcher = GetWatcher()) watcher->Wake();
  }
  changed_.notify_all();
  idleChanged_.notify_all();
  standbyChanged_.notify_all();
  // A thread still waking up takes the wakes of others: wake until all are gone.
  while (threads_ > 0) {
    if (Watcher* watcher = GetWatcher()) watcher->Wake();
    idleChanged_.notify_all();
    standbyChanged_.notify_all();
    changed_.wait_for(lock, std::chrono::milliseconds(10));
  }
}

std::uint64_t Pool::Register(std::weak_ptr<PoolTarget> target) {
  std::lock_guard lock(mutex_);
  const std::uint64_t key = nextKey_++;
  targets_.emplace(key, std::move(target));
  return key;
}

void Pool::Unregister(std::uint64_t key) {
  std::lock_guard lock(mutex_);
  targets_.erase(key);
}

bool Pool::EnsureWaiter() {
  std::lock_guard lock(mutex_);
  return EnsureWaiterLocked();
}

bool Pool::Post(std::function<void()> task) {
  std::lock_guard lock(mutex_);
  tasks_.push_back(std::move(task));
  if (!WakeForTaskLocked()) {
    tasks_.pop_back();
    return false;
  }
  return true;
}

void Pool::AlarmAt(TimePoint when, std::uint64_t key) {
  std::lock_guard lock(mutex_);
  const bool earliest = alarms_.empty() || when < alarms_.begin()->first;
  alarms_.emplace(when, key);
  if (Watcher* watcher = GetWatcher(); earliest && watcher != nullptr) watcher->SetAlarm(when);
}

// The thread bounds, VYR_IPC_MAX_THREADS (threads that run) and VYR_IPC_MAX_BLOCKED_THREADS
// (extra ones for threads blocked in calls): at them no thread starts and the work waits.
Pool::Start Pool::StartLocked(Role role) {
  const int running = threads_ - blocked_;
  if (running >= maxThreads_ || threads_ >= maxThreads_ + maxBlocked_) {
    return Start::AtBound;  // the work waits for a thread to be free
  }
  try {
    starter_([this, role] { Run(role); });
    ++threads_;
    ++starting_;
    failedStarts_ = 0;
    return Start::Started;
  } catch (const std::exception& e) {
    if (failedStarts_++ % 1000 == 0) {
      VYR_IPC_REPORT(kFunction, "Cannot start a runtime thread (%d run): %s; retried when the "
                     "next work comes", threads_, e.what());
    }
  } catch (...) {
    if (failedStarts_++ % 1000 == 0) {
      VYR_IPC_REPORT(kFunction, "Cannot start a runtime thread (%d run); retried when the next "
                     "work comes", threads_);
    }
  }
  return Start::Failed;
}

bool Pool::StartOrWaitLocked(Role role) {
  switch (StartLocked(role)) {
    case Start::Started:
      return true;
    case Start::AtBound:
      return threads_ > 0;
    case Start::Failed:
      break;
  }
  return threads_ - blocked_ > 0;
}

bool Pool::EnsureWaiterLocked() {
  if (waiting_ > 0 || stopping_) return true;
  // A thread that runs work goes back to the watcher when it is done, or the standby takes
  // over from it.
  if (busy_ > blocked_) return CoverLocked();
  return WatchNowLocked();
}

bool Pool::CoverLocked() {
  if (waiting_ > 0 || stopping_) return true;
  // The current thread may be the one asked to the watcher; it runs work instead, so the
  // request goes on to another.
  if (wanted_) return WatchNowLocked();
  switch (standby_) {
    case Standby::Watching:
      return true;
    case Standby::Dormant:
      standby_ = Standby::Watching;
      standbyChanged_.notify_one();
      return true;
    case Standby::None:
      break;
  }
  // A thread called earlier takes the standby (or the watcher) when it runs; one that takes
  // work instead covers that work in its turn.
  if (standbyCalls_ > 0) return true;
  ++standbyCalls_;
  if (idle_ > 0) {
    idleChanged_.notify_one();
    return true;
  }
  if (StartLocked(Role::Standby) == Start::Started) return true;
  standbyCalls_ = 0;  // none at the bound: the threads that run come back when they are done
  return threads_ > 0;
}

bool Pool::WatchNowLocked() {
  if (waiting_ > 0 || stopping_) return true;
  // Whoever gets to the top of its loop first goes; a thread that takes work instead passes
  // it on (CoverLocked).
  wanted_ = true;
  return CallOneLocked();
}

bool Pool::CallOneLocked() {
  if (starting_ > 0) return true;  // it looks at the top of its loop
  if (standby_ != Standby::None) {
    standby_ = Standby::Watching;
    standbyChanged_.notify_one();
    return true;
  }
  if (idle_ > 0) {
    idleChanged_.notify_one();
    return true;
  }
  return StartOrWaitLocked(Role::Watch);
}

bool Pool::WakeForTaskLocked() {
  if (stopping_) return true;
  if (waiting_ > 0) {
    if (Watcher* watcher = GetWatcher()) {
      watcher->Wake();
    } else {
      changed_.notify_one();
    }
    return true;
  }
  if (GetWatcher() == nullptr) {
    changed_.notify_one();
    if (threads_ - blocked_ > 0 && threads_ > starting_) return true;
    return StartOrWaitLocked(Role::Watch);
  }
  return CallOneLocked();
}

void Pool::Run(Role role) {
  tlsPool = this;
  std::unique_lock lock(mutex_);
  --starting_;  // counted by the starter
  if (role == Role::Standby && standbyCalls_ > 0) --standbyCalls_;
  // Whether this thread goes to the watcher when nobody waits there: after work of its own it
  // does at once, since what it ran may have armed the next notice; else only when asked.
  bool watch = role == Role::Watch;
  for (;;) {
    if (stopping_) break;
    if (threads_ - blocked_ > maxThreads_) break;  // a replacement for a blocked thread is spare
    if (!tasks_.empty()) {
      std::function<void()> task = std::move(tasks_.front());
      tasks_.pop_front();
      ++progress_;
      ++busy_;
      if (Watcher* watcher = GetWatcher(); !tasks_.empty() && watcher != nullptr) watcher->Wake();
      CoverLocked();
      lock.unlock();
      Guarded("a task", task);
      task = nullptr;  // what the task held goes here, outside the lock
      lock.lock();
      --busy_;
      watch = true;
      continue;
    }
    Watcher* const watcher = GetWatcher();
    if (watcher == nullptr) {
      changed_.wait(lock);
      continue;
    }
    if (waiting_ == 0 && (watch || wanted_ || busy_ == blocked_)) {
      ++waiting_;
      wanted_ = false;
      lock.unlock();
      const Watcher::Event event = watcher->Wait();
      lock.lock();
      --waiting_;
      watch = true;
      if (stopping_) break;
      if (event.kind == Watcher::Event::Kind::Failed) {
        VYR_IPC_REPORT(kFunction, "Waiting for idle connections failed; the thread ends");
        --threads_;
        changed_.notify_all();
        return;
      }
      RunNoticeLocked(lock, event);
      continue;
    }
    watch = false;
    if (standby_ == Standby::None) {
      Watcher::Event taken;
      switch (StandByLocked(lock, *watcher, taken)) {
        case Look::Leave:
          break;
        case Look::Watch:
          watch = true;
          break;
        case Look::Run:
          RunNoticeLocked(lock, taken);
          watch = true;
          break;
      }
      continue;
    }
    ++idle_;
    idleChanged_.wait(lock);
    --idle_;
    if (standbyCalls_ > 0) --standbyCalls_;  // perhaps this thread's call
  }
  --threads_;
  if (wanted_ && !stopping_) WatchNowLocked();  // it may have been this thread
  changed_.notify_all();
}

void Pool::RunNoticeLocked(std::unique_lock<std::mutex>& lock, const Watcher::Event& event) {
  if (event.kind == Watcher::Event::Kind::Woken || event.kind == Watcher::Event::Kind::Failed) {
    return;  // a task came, or nothing: the loop looks
  }
  ++progress_;
  ++busy_;
  CoverLocked();
  if (event.kind == Watcher::Event::Kind::Alarm) {
    lock.unlock();
    Guarded("an alarm", [this] { RunAlarms(); });
  } else {
    const auto it = targets_.find(event.key);
    std::shared_ptr<PoolTarget> target = it == targets_.end() ? nullptr : it->second.lock();
    lock.unlock();
    if (target && event.kind == Watcher::Event::Kind::Readable) {
      Guarded("reading a connection", [&] { target->OnReadable(); });
    } else if (target) {
      Guarded("writing a connection", [&] { target->OnWritable(); });
    }
    target.reset();  // may destroy the connection, which unregisters itself
  }
  lock.lock();
  --busy_;
}

Pool::Look Pool::StandByLocked(std::unique_lock<std::mutex>& lock, Watcher& watcher,
                               Watcher::Event& taken) {
  standby_ = Standby::Watching;
  standbyCalls_ = 0;  // whoever was called, the standby is here
  std::uint64_t seen = progress_;
  for (;;) {
    bool due = false;
    if (standby_ == Standby::Dormant) {
      standbyChanged_.wait(lock);
    } else {
      due = standbyChanged_.wait_for(lock, takeover_) == std::cv_status::timeout;
    }
    if (stopping_ || !tasks_.empty() || threads_ - blocked_ > maxThreads_) break;
    if (waiting_ == 0) {
      // Nobody waits in the watcher. The standby goes there when asked to, when nobody runs
      // work that would come back to it, or at its look when the threads that run work took
      // nothing for a whole period (they block).
      if (wanted_ || busy_ == blocked_ || (due && progress_ == seen)) {
        standby_ = Standby::None;
        return Look::Watch;
      }
      // They take notice after notice; one waiting for them means more work than they take
      // on, and the standby runs it.
      if (due) {
        lock.unlock();
        const bool got = watcher.Poll(taken);
        lock.lock();
        if (got) {
          standby_ = Standby::None;
          return Look::Run;
        }
      }
    }
    if (due) {
      // A thread waits in the watcher: nothing to cover until it takes a notice, which wakes
      // the standby again (CoverLocked). An idle process makes no system call.
      if (waiting_ > 0) standby_ = Standby::Dormant;
      seen = progress_;
    }
  }
  standby_ = Standby::None;
  return Look::Leave;
}

void Pool::RunAlarms() {
  std::vector<std::shared_ptr<PoolTarget>> due;
  {
    std::lock_guard lock(mutex_);
    const TimePoint now = Clock::now();
    while (!alarms_.empty() && alarms_.begin()->first <= now) {
      const auto it = targets_.find(alarms_.begin()->second);
      if (it != targets_.end()) {
        if (std::shared_ptr<PoolTarget> target = it->second.lock()) due.push_back(target);
      }
      alarms_.erase(alarms_.begin());
    }
    if (Watcher* watcher = GetWatcher()) {
      watcher->SetAlarm(alarms_.empty() ? Forever : alarms_.begin()->first);
    }
  }
  for (const auto& target : due) Guarded("an alarm", [&] { target->OnAlarm(); });
}

Pool::Blocked::Blocked(Pool& pool) : pool_(tlsPool == &pool ? &pool : nullptr) {
  if (pool_ == nullptr) return;
  std::lock_guard lock(pool_->mutex_);
  // VYR_IPC_MAX_BLOCKED_THREADS: no more of the pool's threads wait in calls.
  if (pool_->blocked_ >= pool_->maxBlocked_) {
    admitted_ = false;
    pool_ = nullptr;
    return;
  }
  ++pool_->blocked_;
  pool_->WatchNowLocked();  // this thread may not come back to the watcher for long
}

Pool::Blocked::~Blocked() {
  if (pool_ == nullptr) return;
  std::lock_guard lock(pool_->mutex_);
  --pool_->blocked_;
}

int Pool::Threads() const {
  std::lock_guard lock(mutex_);
  return threads_;
}

}  // namespace vyr::proglibs::ipc2
