// ByteBudget: the bytes that peers make the whole process hold (frames being read, requests
// queued, replies not yet taken), bounded by VYR_IPC_MAX_TOTAL_BYTES. Each connection keeps its
// own count against VYR_IPC_MAX_CONNECTION_BYTES as well and takes from here too.
//
// At the bound TryTake fails and the connection stops reading (backpressure); it is resumed at the
// next Give. A frame stalled at the bound still ends at the frame timeout,
// so the bound cannot hold the process for good.
//
// Threading: any thread. `resume` functions run on the thread that gives bytes back, possibly
// with that connection's lock held: they must only hand work to the pool.
// Lifetime: Instance() is made on first use and never destroyed.
#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <vector>

namespace vyr::proglibs::ipc2 {

// For tests: when set, a reader calls it on its own thread, without a lock, right after a
// charge failed and before it takes the connection's lock again: the moment in which bytes
// freed elsewhere must still resume the connection. Null in every program.
inline void (*testAfterChargeFailed)() = nullptr;

class ByteBudget {
 public:
  static ByteBudget& Instance();
  explicit ByteBudget(std::size_t limit) : limit_(limit) {}

  // Takes `bytes` if the total stays within the bound; else keeps `resume` to run once at the
  // next Give (in the same step, so that no Give in between is missed).
  bool TryTake(std::size_t bytes, std::function<void()> resume);
  // Gives back bytes taken; runs the resume functions waiting for room.
  void Give(std::size_t bytes);

  std::size_t Held() const;

 private:
  const std::size_t limit_;
  mutable std::mutex mutex_;
  std::size_t held_ = 0;                         // guarded by mutex_
  std::vector<std::function<void()>> waiting_;   // guarded by mutex_
};

}  // namespace vyr::proglibs::ipc2
