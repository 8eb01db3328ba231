// The process's thread pool.
#include "pool.h"

#include <exception>
#include <new>
#include <thread>

#include "lifetime.h"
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
    std::string error;
    std::unique_ptr<Watcher> watcher = Watcher::Make(error);
    if (!watcher) {
      VYR_IPC_REPORT(kFunction, "No watcher for idle connections: %s; connections cannot be "
                     "served", error.c_str());
    }
    return new Pool(settings.maxThreads, settings.maxBlockedThreads, std::move(watcher),
                    [](std::function<void()> run) { std::thread(std::move(run)).detach(); });
  }();
  return *instance;
}

Pool::Pool(int maxThreads, int maxBlocked, std::unique_ptr<Watcher> watcher,
           ThreadStarter starter)
    : maxThreads_(maxThreads < 1 ? 1 : maxThreads),
      maxBlocked_(maxBlocked < 0 ? 0 : maxBlocked),
      watcher_(std::move(watcher)),
      starter_(std::move(starter)) {}

Pool::~Pool() {
  std::unique_lock lock(mutex_);
  stopping_ = true;
  for (int i = 0; i < threads_; ++i) {
    if (watcher_) watcher_->Wake();
  }
  changed_.notify_all();
  // A thread still waking up takes the wakes of others: wake until all are gone.
  while (threads_ > 0) {
    if (watcher_) watcher_->Wake();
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
  if (!EnsureWaiterLocked()) {
    tasks_.pop_back();
    return false;
  }
  if (watcher_) {
    watcher_->Wake();
  } else {
    changed_.notify_one();
  }
  return true;
}

void Pool::AlarmAt(TimePoint when, std::uint64_t key) {
  std::lock_guard lock(mutex_);
  const bool earliest = alarms_.empty() || when < alarms_.begin()->first;
  alarms_.emplace(when, key);
  if (earliest && watcher_) watcher_->SetAlarm(when);
}

// The thread bounds, VYR_IPC_MAX_THREADS (threads that run) and VYR_IPC_MAX_BLOCKED_THREADS
// (extra ones for threads blocked in calls): at them no thread starts and the work waits.
bool Pool::EnsureWaiterLocked() {
  if (waiting_ > 0 || stopping_) return true;
  const int running = threads_ - blocked_;
  if (running >= maxThreads_ || threads_ >= maxThreads_ + maxBlocked_) {
    return threads_ > 0;  // at the bound: the work waits for a thread to be free
  }
  try {
    starter_([this] { Run(); });
    ++threads_;
    ++waiting_;  // it waits as soon as it runs; counted now, so that no second one starts
    failedStarts_ = 0;
    return true;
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
  return threads_ - blocked_ > 0;
}

void Pool::Run() {
  tlsPool = this;
  std::unique_lock lock(mutex_);
  --waiting_;  // counted by the starter
  for (;;) {
    if (stopping_) break;
    if (threads_ - blocked_ > maxThreads_) break;  // a replacement for a blocked thread is spare
    if (!tasks_.empty()) {
      std::function<void()> task = std::move(tasks_.front());
      tasks_.pop_front();
      if (!tasks_.empty() && watcher_) watcher_->Wake();
      EnsureWaiterLocked();
      lock.unlock();
      Guarded("a task", task);
      task = nullptr;  // what the task held goes here, outside the lock
      lock.lock();
      continue;
    }
    if (!watcher_) {
      changed_.wait(lock);
      continue;
    }
    ++waiting_;
    lock.unlock();
    const Watcher::Event event = watcher_->Wait();
    lock.lock();
    --waiting_;
    if (stopping_) break;
    switch (event.kind) {
      case Watcher::Event::Kind::Woken:
        break;
      case Watcher::Event::Kind::Failed:
        VYR_IPC_REPORT(kFunction, "Waiting for idle connections failed; the thread ends");
        --threads_;
        changed_.notify_all();
        return;
      case Watcher::Event::Kind::Readable:
      case Watcher::Event::Kind::Writable: {
        EnsureWaiterLocked();
        const auto it = targets_.find(event.key);
        std::shared_ptr<PoolTarget> target = it == targets_.end() ? nullptr : it->second.lock();
        lock.unlock();
        if (target && event.kind == Watcher::Event::Kind::Readable) {
          Guarded("reading a connection", [&] { target->OnReadable(); });
        } else if (target) {
          Guarded("writing a connection", [&] { target->OnWritable(); });
        }
        target.reset();  // may destroy the connection, which unregisters itself
        lock.lock();
        break;
      }
      case Watcher::Event::Kind::Alarm:
        EnsureWaiterLocked();
        lock.unlock();
        Guarded("an alarm", [this] { RunAlarms(); });
        lock.lock();
        break;
    }
  }
  --threads_;
  changed_.notify_all();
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
    if (watcher_) watcher_->SetAlarm(alarms_.empty() ? Forever : alarms_.begin()->first);
  }
  for (const auto& target : due) Guarded("an alarm", [&] { target->OnAlarm(); });
}

Pool::Blocked::Blocked(Pool& pool) : pool_(tlsPool == &pool ? &pool : nullptr) {
  if (pool_ == nullptr) return;
  std::lock_guard lock(pool_->mutex_);
  ++pool_->blocked_;
  pool_->EnsureWaiterLocked();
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
