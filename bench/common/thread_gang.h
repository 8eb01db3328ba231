// ThreadGang: a fixed set of threads that make calls together on demand, so that the calls of
// many threads and of one can be measured in alternating batches of the same run
// (Interleaved): the threads start once, and each batch only wakes them.
//
//   ThreadGang gang(8);
//   pairs.RunPair(plan, [&] { return OneThread(8 * k); }, [&] { return gang.Run(k, call); });
//
// Run(k, call) has each thread make `k` calls and returns when all have: false when a call
// failed. Its time is the time of 8 * k calls from 8 threads at once.
// Threading: one thread uses a ThreadGang; its threads run only inside Run.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <string>
#include <mutex>
#include <thread>
#include <vector>

#include "interleaved.h"

namespace vyr::bench {

class ThreadGang {
 public:
  explicit ThreadGang(int threads) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { Work(); });
  }
  ~ThreadGang() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    start_.notify_all();
    for (std::thread& t : threads_) t.join();
  }
  ThreadGang(const ThreadGang&) = delete;
  ThreadGang& operator=(const ThreadGang&) = delete;

  int Size() const { return static_cast<int>(threads_.size()); }

  bool Run(int calls, const std::function<bool()>& call) {
    std::unique_lock lock(mutex_);
    call_ = &call;
    calls_ = calls;
    running_ = Size();
    failed_ = false;
    ++round_;
    start_.notify_all();
    done_.wait(lock, [this] { return running_ == 0; });
    call_ = nullptr;
    return !failed_;
  }

 private:
  void Work() {
    long seen = 0;
    for (;;) {
      std::unique_lock lock(mutex_);
      start_.wait(lock, [&] { return stop_ || round_ != seen; });
      if (stop_) return;
      seen = round_;
      const std::function<bool()>& call = *call_;
      const int calls = calls_;
      lock.unlock();
      bool ok = true;
      for (int i = 0; i < calls && ok; ++i) ok = call();
      lock.lock();
      failed_ = failed_ || !ok;
      if (--running_ == 0) done_.notify_one();
    }
  }

  std::mutex mutex_;
  std::condition_variable start_;
  std::condition_variable done_;
  const std::function<bool()>* call_ = nullptr;  // guarded by mutex_, set during Run
  int calls_ = 0;                                 // guarded by mutex_
  int running_ = 0;                               // guarded by mutex_
  bool failed_ = false;                           // guarded by mutex_
  bool stop_ = false;                             // guarded by mutex_
  long round_ = 0;                                // guarded by mutex_
  std::vector<std::thread> threads_;
};

// Runs `pairs` of batches, each pair one sample of `calls` x the gang's size calls from one
// thread and one from all the gang's threads at once, as the iterations of a benchmark
// registered with ->Iterations(n)->UseManualTime().
inline Summary RunThreadPairs(benchmark::State& state, const BatchPlan& plan, ThreadGang& gang,
                              int calls, const std::function<bool()>& call,
                              Interleaved pairs = Interleaved()) {
  BatchPlan threadPlan = plan;  // fewer, larger samples than the round trips
  threadPlan.calls = std::max(3, plan.calls / 5);
  threadPlan.warmup = 1;
  return RunInterleaved(
      state, threadPlan,
      [&] {
        for (int i = 0; i < gang.Size() * calls; ++i) {
          if (!call()) return false;
        }
        return true;
      },
      [&] { return gang.Run(calls, call); }, std::move(pairs));
}

// The summary line of RunThreadPairs: the pairs time the same number of calls, so the calls per
// second of the gang / one thread is the inverse of each pair's ratio of times.
inline std::string DescribeThreadPairs(const Summary& t, int threads, int calls, double goal) {
  if (t.pairs == 0) return "  calls per second on one connection: no result (a call failed)\n";
  const double n = static_cast<double>(threads) * calls;
  char line[512];
  std::snprintf(line, sizeof line,
                "  calls per second on one connection, %d threads / 1 thread: %.2f (middle half "
                "%.2f to %.2f, all %.2f to %.2f; %d pairs of %d x %d calls; %.1f vs %.1f us per "
                "call",
                threads, 1 / t.median, 1 / t.highQuartile, 1 / t.lowQuartile, 1 / t.highest,
                1 / t.lowest, t.pairs, threads, calls, t.callUs / n, t.baselineUs / n);
  std::string text = line;
  if (t.callSwitches >= 0) {
    std::snprintf(line, sizeof line, "; %.2f vs %.2f waits per call", t.callSwitches / n,
                  t.baselineSwitches / n);
    text += line;
  }
  std::snprintf(line, sizeof line, ") goal at least %.2g: %s\n", goal,
                1 / t.median >= goal ? "met" : "not met");
  return text + line;
}

}  // namespace vyr::bench
