// The pool and the call ids on their own, built from their sources: thread starts that fail,
// exceptions on pool threads, threads blocked in calls, who takes the watcher's notices while
// work runs, and the memory of timed-out calls.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#if !defined(_WIN32)
#include <sys/socket.h>
#include <unistd.h>
#endif

#include "calls.h"
#include "pool.h"

namespace vyr::testing::ipc {
namespace {

using proglibs::ipc2::CallIds;
using proglibs::ipc2::Pool;
using proglibs::ipc2::PoolTarget;
using proglibs::ipc2::Watcher;
using namespace std::chrono_literals;

Pool::WatcherMaker MakeWatcher() {
  return [](std::string& error) {
    auto watcher = Watcher::Make(error);
    EXPECT_NE(watcher, nullptr) << error;
    return watcher;
  };
}

bool Within10s(std::future<void>& f) {
  return f.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
}

TEST(PoolThreads, AFailedThreadStartIsRetriedAndNoExceptionEndsTheProcess) {
  // A thread that could not be started left its work waiting for good; an exception other
  // than std::system_error (std::bad_alloc) reached std::terminate.
  struct Case {
    const char* name;
    std::function<void()> fail;
  } const cases[] = {
      {"system_error", [] { throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again)); }},
      {"bad_alloc", [] { throw std::bad_alloc(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> failures{1};
    Pool pool(4, 4, MakeWatcher(), [&](std::function<void()> run) {
      if (failures.fetch_sub(1) > 0) c.fail();
      std::thread(std::move(run)).detach();
    });
    // No thread runs and none starts: the work is refused, so that its connection fails
    // visibly instead of waiting.
    EXPECT_FALSE(pool.Post([] {}));
    // The next need starts one.
    std::promise<void> ran;
    auto done = ran.get_future();
    EXPECT_TRUE(pool.Post([&] { ran.set_value(); }));
    EXPECT_TRUE(Within10s(done));
  }
}

TEST(PoolWatcher, AWatcherTheSystemRefusedIsMadeAtTheNextNeed) {
  // The watcher was made once, at the first need; when the system refused it then (short of
  // descriptors), every later connection of the process failed too.
  int refusals = 1;
  int made = 0;
  Pool pool(2, 0,
            [&](std::string& error) -> std::unique_ptr<Watcher> {
              ++made;
              if (refusals-- > 0) {
                error = "no eventfd descriptor: eventfd: Too many open files";
                return nullptr;
              }
              return Watcher::Make(error);
            },
            [](std::function<void()> run) { std::thread(std::move(run)).detach(); });
  std::string error;
  EXPECT_EQ(pool.GetWatcher(error), nullptr);
  EXPECT_NE(error.find("no eventfd descriptor"), std::string::npos) << error;
  // A task posted meanwhile runs without a watcher, and its thread moves to the watcher once
  // one is made.
  std::promise<void> ran;
  auto done = ran.get_future();
  EXPECT_TRUE(pool.Post([&] { ran.set_value(); }));
  EXPECT_TRUE(Within10s(done));
  Watcher* watcher = pool.GetWatcher(error);
  ASSERT_NE(watcher, nullptr) << error;
  EXPECT_EQ(pool.GetWatcher(error), watcher);  // made once, then kept
  EXPECT_EQ(made, 2);
  std::promise<void> ranAgain;
  auto doneAgain = ranAgain.get_future();
  EXPECT_TRUE(pool.Post([&] { ranAgain.set_value(); }));
  EXPECT_TRUE(Within10s(doneAgain));
}

#if !defined(_WIN32)
// One end of a socket pair, as the watcher sees a stream: its descriptor.
class SocketEnd final : public proglibs::ipc2::Stream {
 public:
  explicit SocketEnd(int fd) : fd_(fd) {}
  ~SocketEnd() override { ::close(fd_); }
  proglibs::ipc2::IoResult ReadSome(std::uint8_t*, std::size_t, proglibs::ipc2::TimePoint) override {
    return {};
  }
  proglibs::ipc2::IoResult WriteAll(std::span<const std::span<const std::uint8_t>>,
                                    proglibs::ipc2::TimePoint) override {
    return {};
  }
  proglibs::ipc2::IoResult WriteSome(std::span<const std::span<const std::uint8_t>>) override {
    return {};
  }
  void WakeReader() override {}
  void Shutdown() override {}
  std::intptr_t NativeHandle() const override { return fd_; }

 private:
  const int fd_;
};

TEST(WatcherNotices, AStreamNotArmedGivesAtMostOneNoticeWhenItsPeerHangsUp) {
  // A stream added but not armed (or disarmed) whose peer hung up was reported again and again
  // (the hang-up is always reported, level-triggered), so every pool thread spun on it until
  // the connection was destroyed: with many connections lost at once, their teardown crawled.
  struct Case {
    const char* name;
    bool armThenDisarm;
  } const cases[] = {{"added", false}, {"disarmed", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error;
    auto watcher = Watcher::Make(error);
    ASSERT_NE(watcher, nullptr) << error;
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    SocketEnd stream(fds[0]);
    constexpr std::uint64_t kKey = 7;
    ASSERT_TRUE(watcher->Add(stream, kKey, error)) << error;
    if (c.armThenDisarm) {
      ASSERT_TRUE(watcher->Arm(stream, kKey, error)) << error;
      watcher->Disarm(stream, kKey);
    }
    ::close(fds[1]);  // the peer hangs up
    int notices = 0;
    for (int round = 0; round < 20 && notices <= 20; ++round) {
      watcher->Wake();
      for (;;) {
        const Watcher::Event event = watcher->Wait();
        if (event.kind != Watcher::Event::Kind::Readable) break;
        EXPECT_EQ(event.key, kKey);
        ++notices;
      }
    }
    EXPECT_LE(notices, 1);
    watcher->Remove(stream);
  }
}
#endif

TEST(PoolThreads, AnExceptionInATaskLeavesThePoolServing) {
  Pool pool(1, 0, MakeWatcher(), [](std::function<void()> run) {
    std::thread(std::move(run)).detach();
  });
  ASSERT_TRUE(pool.Post([] { throw std::bad_alloc(); }));
  std::promise<void> ran;
  auto done = ran.get_future();
  ASSERT_TRUE(pool.Post([&] { ran.set_value(); }));
  EXPECT_TRUE(Within10s(done));
  EXPECT_EQ(pool.Threads(), 1);
}

TEST(PoolThreads, ThreadsBlockedInACallAreReplacedWithinTheirBound) {
  // With every thread of the pool blocked in a call of its own, the pool must still serve;
  // the replacements are bounded, and leave once the blocked threads return. Threads that
  // begin to run some time after they were started (as under Wine) once left one replacement
  // unstarted: the pool took a start refused at the bound for a thread on its way.
  struct Case {
    const char* name;
    std::chrono::milliseconds startDelay;
  } const cases[] = {{"threads that run at once", 0ms}, {"threads that run late", 20ms}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    constexpr int kMax = 2;
    constexpr int kMaxBlocked = 3;
    Pool pool(kMax, kMaxBlocked, MakeWatcher(), [&c](std::function<void()> run) {
      std::thread([run = std::move(run), delay = c.startDelay] {
        std::this_thread::sleep_for(delay);
        run();
      }).detach();
    });
    std::mutex mutex;
    std::condition_variable cv;
    bool release = false;
    std::atomic<int> inside{0};
    const auto blockedTask = [&] {
      const Pool::Blocked blocked(pool);
      ++inside;
      std::unique_lock lock(mutex);
      cv.wait(lock, [&] { return release; });
      --inside;
    };
    for (int i = 0; i < kMax + kMaxBlocked + 2; ++i) ASSERT_TRUE(pool.Post(blockedTask));
    // kMax threads may run besides kMaxBlocked blocked ones: all but the last block at once...
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (inside < kMax + kMaxBlocked - 1 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_GE(inside.load(), kMax + kMaxBlocked - 1);
    EXPECT_LE(pool.Threads(), kMax + kMaxBlocked);
    {
      std::lock_guard lock(mutex);
      release = true;
    }
    cv.notify_all();
    while (inside > 0 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_EQ(inside.load(), 0);
    // ...and the spare threads end: what is left is the pool's size.
    while (pool.Threads() > kMax && std::chrono::steady_clock::now() < until) {
      pool.Post([] {});
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_LE(pool.Threads(), kMax);
  }
}

// A watcher whose notices the test queues: each goes to one thread in Wait, in order. It
// counts the threads that wait in it.
class ScriptedWatcher final : public Watcher {
 public:
  bool Add(proglibs::ipc2::Stream&, std::uint64_t, std::string&) override { return true; }
  bool Arm(proglibs::ipc2::Stream&, std::uint64_t, std::string&) override { return true; }
  bool ArmWritable(proglibs::ipc2::Stream&, std::uint64_t, std::string&) override { return true; }
  void Disarm(proglibs::ipc2::Stream&, std::uint64_t) override {}
  void Remove(proglibs::ipc2::Stream&) override {}
  Event Wait() override {
    std::unique_lock lock(mutex_);
    ++inside_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return !notices_.empty(); });
    const Event event = notices_.front();
    notices_.pop_front();
    --inside_;
    return event;
  }
  void SetAlarm(proglibs::ipc2::TimePoint) override {}
  void Wake() override { Queue({Event::Kind::Woken, 0}); }
  bool Poll(Event& event) override {
    std::lock_guard lock(mutex_);
    if (notices_.empty()) return false;
    event = notices_.front();
    notices_.pop_front();
    return true;
  }

  void Queue(Event event) {
    std::lock_guard lock(mutex_);
    notices_.push_back(event);
    changed_.notify_all();  // the test may wait on it too
  }
  // Threads in Wait now.
  int Inside() {
    std::lock_guard lock(mutex_);
    return inside_;
  }
  bool SomeoneWaitsWithin(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return inside_ > 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Event> notices_;  // guarded by mutex_
  int inside_ = 0;             // guarded by mutex_
};

// A connection as the pool sees it: its readable notices run `work`.
class ScriptedTarget final : public PoolTarget {
 public:
  explicit ScriptedTarget(std::function<void()> work) : work_(std::move(work)) {}
  void OnReadable() override { work_(); }
  void OnWritable() override {}
  void OnAlarm() override {}

 private:
  std::function<void()> work_;
};

// The threads a pool starts, joined once the pool is gone, so that none is still ending when
// the next test (or the process's exit) begins.
class JoinedThreads {
 public:
  JoinedThreads() = default;
  JoinedThreads(const JoinedThreads&) = delete;
  JoinedThreads& operator=(const JoinedThreads&) = delete;
  ~JoinedThreads() {
    for (auto& thread : threads_) thread.join();
  }
  Pool::ThreadStarter Starter() {
    return [this](std::function<void()> run) {
      std::lock_guard lock(mutex_);
      threads_.emplace_back(std::move(run));
    };
  }

 private:
  std::mutex mutex_;
  std::vector<std::thread> threads_;  // guarded by mutex_
};

// A pool on a scripted watcher.
struct ScriptedPool {
  explicit ScriptedPool(std::chrono::milliseconds takeover)
      : pool(4, 4,
             [this](std::string&) {
               auto made = std::make_unique<ScriptedWatcher>();
               watcher = made.get();
               return made;
             },
             threads.Starter(), takeover) {
    std::string error;
    pool.GetWatcher(error);
  }
  // A notice for a target of its own that runs `work`.
  void Notice(const std::shared_ptr<PoolTarget>& target) {
    targets.push_back(target);
    watcher->Queue({Watcher::Event::Kind::Readable, pool.Register(target)});
  }

  JoinedThreads threads;  // first: joined after the pool ended them
  ScriptedWatcher* watcher = nullptr;  // owned by the pool
  std::vector<std::shared_ptr<PoolTarget>> targets;
  Pool pool;  // last: its threads end before the rest goes
};

TEST(PoolNotices, ANoticeThatComesWhileWorkRunsWaitsForItsThreadUnlessTheWorkBlocks) {
  // Each notice woke a thread of its own: while one thread ran the work of a notice, another
  // always waited in the watcher, so a burst of notices (one frame to each of many connections)
  // cost a wake-up each. Now the thread that runs work takes the next notice after it, and
  // another goes to the watcher only when the work blocks: at once when it says so (a call of
  // its own), at the standby's look when it does not.
  enum class First { Returns, BlocksInACall, BlocksSilently };
  struct Case {
    const char* name;
    First first;
    std::chrono::milliseconds takeover;
    bool secondDuringFirst;  // else after it, on the same thread
  } const cases[] = {
      {"work that returns", First::Returns, 10s, false},
      {"work that blocks in a call of its own", First::BlocksInACall, 10s, true},
      {"work that blocks without saying so", First::BlocksSilently, 20ms, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPool scripted(c.takeover);
    std::mutex mutex;
    std::condition_variable changed;
    std::thread::id firstThread;
    std::thread::id secondThread;
    bool firstRunning = false;
    bool firstDone = false;
    bool secondRan = false;
    bool secondDuringFirst = false;
    int waitingDuringFirst = -1;
    auto second = std::make_shared<ScriptedTarget>([&] {
      std::lock_guard lock(mutex);
      secondThread = std::this_thread::get_id();
      secondDuringFirst = firstRunning;
      secondRan = true;
      changed.notify_all();
    });
    auto first = std::make_shared<ScriptedTarget>([&] {
      std::optional<Pool::Blocked> blocked;
      if (c.first == First::BlocksInACall) blocked.emplace(scripted.pool);
      {
        std::lock_guard lock(mutex);
        firstThread = std::this_thread::get_id();
        firstRunning = true;
      }
      scripted.Notice(second);
      std::unique_lock lock(mutex);
      if (c.first == First::Returns) {
        // Long enough for another thread to reach the watcher, were one sent there.
        changed.wait_for(lock, 100ms, [&] { return secondRan; });
        waitingDuringFirst = scripted.watcher->Inside();
      } else {
        changed.wait_for(lock, 5s, [&] { return secondRan; });
      }
      firstRunning = false;
      firstDone = true;
      changed.notify_all();
    });
    ASSERT_TRUE(scripted.pool.EnsureWaiter());
    ASSERT_TRUE(scripted.watcher->SomeoneWaitsWithin(10s));
    scripted.Notice(first);
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return secondRan && firstDone; }));
    EXPECT_EQ(secondDuringFirst, c.secondDuringFirst);
    if (c.secondDuringFirst) {
      EXPECT_NE(secondThread, firstThread);
    } else {
      EXPECT_EQ(secondThread, firstThread);
      EXPECT_EQ(waitingDuringFirst, 0);
    }
  }
}

TEST(PoolNotices, NoticesThatWaitBehindBusyThreadsGetAnotherThread) {
  // The other way round: work that keeps its thread busy without blocking (it takes notice
  // after notice) must not leave the notices behind it waiting when a thread is free.
  ScriptedPool scripted(20ms);
  std::atomic<int> running{0};
  std::atomic<int> most{0};
  std::atomic<int> done{0};
  constexpr int kNotices = 30;
  const auto work = [&] {
    const int now = ++running;
    for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
    }
    std::this_thread::sleep_for(10ms);
    --running;
    ++done;
  };
  ASSERT_TRUE(scripted.pool.EnsureWaiter());
  ASSERT_TRUE(scripted.watcher->SomeoneWaitsWithin(10s));
  for (int i = 0; i < kNotices; ++i) scripted.Notice(std::make_shared<ScriptedTarget>(work));
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (done < kNotices && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(done.load(), kNotices);
  EXPECT_GE(most.load(), 2);
}

TEST(CallIdsMemory, TheOldestTimedOutCallIsForgottenFirst) {
  // The memory of timed-out calls forgot the smallest id, not the oldest: after the ids
  // wrapped, a recent timeout was forgotten and its late reply closed the connection.
  CallIds ids(0xfffffffeu, 3);
  const auto none = [](std::uint32_t) { return false; };
  const std::uint32_t a = ids.Next(none);  // 0xfffffffe
  const std::uint32_t b = ids.Next(none);  // 0xffffffff
  const std::uint32_t c = ids.Next(none);  // 1, after the wrap
  const std::uint32_t d = ids.Next(none);
  ASSERT_EQ(c, 1u);
  for (std::uint32_t id : {a, b, c, d}) ids.RememberTimedOut(id);
  EXPECT_FALSE(ids.IsTimedOut(a));  // the oldest
  EXPECT_TRUE(ids.IsTimedOut(b));
  EXPECT_TRUE(ids.IsTimedOut(c));  // the smallest, but recent
  EXPECT_TRUE(ids.IsTimedOut(d));
}

TEST(CallIdsMemory, ANewCallNeverTakesAnIdInUseOrRememberedAsTimedOut) {
  // After the ids wrapped, a new call could take the id of a call still remembered as timed
  // out: the late reply of the old call was then taken for the new call's reply.
  CallIds ids(0xffffffffu);
  const auto none = [](std::uint32_t) { return false; };
  const std::uint32_t old = ids.Next(none);  // 0xffffffff
  ids.RememberTimedOut(old);
  const std::uint32_t first = ids.Next([](std::uint32_t id) { return id == 1; });
  EXPECT_EQ(first, 2u);
  for (std::uint64_t i = 0; i < 10; ++i) ids.Next(none);
  CallIds wrapped(0xfffffff0u);
  wrapped.RememberTimedOut(0xfffffff5u);
  for (int i = 0; i < 40; ++i) EXPECT_NE(wrapped.Next(none), 0xfffffff5u);
  // A late reply is taken once; then the id may be used again.
  EXPECT_TRUE(wrapped.TakeTimedOut(0xfffffff5u));
  EXPECT_FALSE(wrapped.TakeTimedOut(0xfffffff5u));
}

}  // namespace
}  // namespace vyr::testing::ipc
