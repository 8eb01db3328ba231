// Waiter: how a thread that waits for its call is woken, one per thread.
//
// A connection's reader hands a reply to its caller under the connection's lock, but wakes the
// caller after letting the lock go: woken under it, the caller would only block again on the
// lock the reader still holds (two sleeps per call instead of one, and the reader's hold of the
// lock as long as a wake-up). The wake-up outlives the call it was for, so it goes to the
// thread: a thread that was promised a wake-up takes it before it waits for anything else
// (Connection::Wait), so no post is ever left over. Shared, since the poster wakes the thread
// after the post is seen, when the thread may be gone already.
//
// Threading: Take on the owning thread only; Post from any thread, at most once per Take.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>

#include "transport/stream.h"

namespace vyr::proglibs::ipc2 {

class Waiter {
 public:
  // The calling thread's.
  static const std::shared_ptr<Waiter>& ThisThread();

  // Blocks until a post, or until `deadline` (Forever: no limit). True when it took a post.
  bool Take(TimePoint deadline);
  void Post();

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool posted_ = false;  // guarded by mutex_
};

}  // namespace vyr::proglibs::ipc2
