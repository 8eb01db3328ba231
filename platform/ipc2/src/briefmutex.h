// BriefMutex: a mutex for critical sections that last a moment, such as a connection's state
// (no system call is made while it is held, apart from arming the watcher now and then).
//
// A thread that finds it taken tries again for a moment (kTries) before it sleeps: its holder
// most likely lets it go sooner than a sleep and a wake-up take, which cost tens of
// microseconds on a virtual machine. Beyond that it sleeps as on a std::mutex.
//
// Threading: as std::mutex; it meets Lockable, for std::lock_guard and std::unique_lock.
#pragma once

#include <mutex>

namespace vyr::proglibs::ipc2 {

class BriefMutex {
 public:
  void lock() {
    for (int i = 0; i < kTries; ++i) {
      if (mutex_.try_lock()) return;
      Relax();
    }
    mutex_.lock();
  }
  bool try_lock() { return mutex_.try_lock(); }
  void unlock() { mutex_.unlock(); }

 private:
  // About a microsecond in all, a little more than a critical section takes.
  static constexpr int kTries = 64;

  static void Relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }

  std::mutex mutex_;
};

}  // namespace vyr::proglibs::ipc2
