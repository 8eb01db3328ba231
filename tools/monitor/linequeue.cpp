#include "linequeue.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <string>
#include <utility>

namespace vyr::tools {

struct LineQueue::State {
  State(LineOutput& o, Settings s, std::function<void()> f)
      : out(o), settings(s), failed(std::move(f)) {}

  // What the printing thread does.
  enum class Phase { kIdle, kLingering, kWriting, kDone };
  // What it was asked: nothing yet, to write what waits and end, or to end now.
  enum class End { kNone, kFinishing, kClosing };

  LineOutput& out;
  const Settings settings;
  const std::function<void()> failed;

  std::mutex mutex;
  std::condition_variable wake;     // the thread: lines wait, the batch is full, an end
  std::condition_variable changed;  // WriteLine: room again; Finish: the thread is done
  std::string waiting;              // guarded by mutex; the lines, each with its line end
  std::uint64_t waitingLines = 0;   // guarded by mutex
  Phase phase = Phase::kIdle;       // guarded by mutex
  End end = End::kNone;             // guarded by mutex
  bool outputFailed = false;        // guarded by mutex
  std::size_t roomWaiters = 0;      // guarded by mutex; WriteLine calls waiting for room
  std::uint64_t written = 0;        // guarded by mutex; lines the output took whole
  std::uint64_t taken = 0;          // guarded by mutex; lines WriteLine took
  bool through = false;             // guarded by mutex; WriteLine waits for its line's write
};

LineQueue::LineQueue(LineOutput& out, Settings settings, std::function<void()> failed)
    : state_(std::make_shared<State>(out, settings, std::move(failed))),
      thread_(&LineQueue::Run, state_) {}

LineQueue::~LineQueue() {
  if (!thread_.joinable()) return;
  bool busy = false;
  {
    std::lock_guard lock(state_->mutex);
    state_->end = State::End::kClosing;
    busy = state_->phase == State::Phase::kWriting;
  }
  state_->wake.notify_one();
  state_->changed.notify_all();
  // Held in a write, the thread may never come back; it holds the state it needs.
  if (busy) {
    thread_.detach();
  } else {
    thread_.join();
  }
}

void LineQueue::Run(std::shared_ptr<State> state) {
  State& s = *state;
  using Phase = State::Phase;
  using End = State::End;
  std::string writing;
  std::unique_lock lock(s.mutex);
  for (;;) {
    s.phase = Phase::kIdle;
    s.wake.wait(lock, [&] { return s.end != End::kNone || s.outputFailed || !s.waiting.empty(); });
    if (s.end == End::kClosing || s.outputFailed || s.waiting.empty()) break;
    if (s.end == End::kNone && !s.through && s.waiting.size() < s.settings.batch) {
      s.phase = Phase::kLingering;
      s.wake.wait_for(lock, s.settings.linger,
                      [&] {
                        return s.end != End::kNone || s.through ||
                               s.waiting.size() >= s.settings.batch;
                      });
      if (s.end == End::kClosing) break;
    }
    writing.clear();
    writing.swap(s.waiting);  // the emptied buffer keeps its room for the next lines
    const std::uint64_t lines = std::exchange(s.waitingLines, 0);
    s.phase = Phase::kWriting;
    if (s.roomWaiters > 0) s.changed.notify_all();
    lock.unlock();
    std::size_t done = 0;
    const bool ok = s.out.Write(writing, &done);
    lock.lock();
    // Out of the write: the destructor waits for the rest (the failure's hook included).
    s.phase = Phase::kIdle;
    if (ok) {
      s.written += lines;
      if (s.through) s.changed.notify_all();
      continue;
    }
    s.written += static_cast<std::uint64_t>(
        std::count(writing.begin(), writing.begin() + static_cast<std::ptrdiff_t>(done), '\n'));
    s.outputFailed = true;
    s.waiting.clear();
    s.waitingLines = 0;
    s.changed.notify_all();
    if (s.failed) {
      lock.unlock();
      s.failed();
      lock.lock();
    }
  }
  s.phase = Phase::kDone;
  s.changed.notify_all();
}

bool LineQueue::WriteLine(std::string_view line) {
  State& s = *state_;
  std::unique_lock lock(s.mutex);
  // A line longer than the bound still goes, alone.
  while (!s.outputFailed && s.end != State::End::kClosing && !s.waiting.empty() &&
         s.waiting.size() + line.size() >= s.settings.bound) {
    ++s.roomWaiters;
    s.changed.wait(lock);
    --s.roomWaiters;
  }
  if (s.outputFailed || s.end == State::End::kClosing || s.phase == State::Phase::kDone) {
    return false;
  }
  const std::size_t before = s.waiting.size();
  s.waiting.append(line);
  s.waiting += '\n';
  ++s.waitingLines;
  const std::uint64_t mine = ++s.taken;
  // Woken only when there is news for the thread: the first line, or a full batch.
  const bool wake = (before == 0 && s.phase == State::Phase::kIdle) ||
                    (s.phase == State::Phase::kLingering && before < s.settings.batch &&
                     s.waiting.size() >= s.settings.batch);
  if (!s.through) {
    lock.unlock();
    if (wake) s.wake.notify_one();
    return true;
  }
  s.wake.notify_one();  // also out of its lingering: the line goes now
  s.changed.wait(lock, [&] {
    return s.written >= mine || s.outputFailed || s.end == State::End::kClosing ||
           s.phase == State::Phase::kDone;
  });
  return s.written >= mine;
}

void LineQueue::WriteThrough() {
  {
    std::lock_guard lock(state_->mutex);
    state_->through = true;
  }
  state_->wake.notify_one();  // what lingers goes now
}

bool LineQueue::Finish(const StopSignal* stop, std::optional<std::chrono::milliseconds> limit) {
  State& s = *state_;
  const auto deadline = limit ? std::chrono::steady_clock::now() + *limit
                              : std::chrono::steady_clock::time_point::max();
  bool drained = false;
  {
    std::unique_lock lock(s.mutex);
    if (s.end == State::End::kNone) s.end = State::End::kFinishing;
    s.wake.notify_one();
    // Looked at again and again: a stop request comes through a pipe, not this mutex.
    while (s.phase != State::Phase::kDone && !s.outputFailed && !(stop && stop->IsRaised()) &&
           std::chrono::steady_clock::now() < deadline) {
      s.changed.wait_for(lock, std::chrono::milliseconds(20));
    }
    drained = s.phase == State::Phase::kDone && !s.outputFailed;
  }
  return drained;
}

std::uint64_t LineQueue::Written() const {
  std::lock_guard lock(state_->mutex);
  return state_->written;
}

}  // namespace vyr::tools
