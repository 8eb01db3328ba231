// The process-wide bounds of the runtime, in a program of their own since they are read once per
// process: the pool's size, the bytes all connections (and those of one peer process) may hold,
// and how often an idle process wakes up.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <future>

#include "build_paths.h"
#include "raw_peer.h"
#include "runtime_fixture.h"

namespace paths = vyr::testing::paths;

namespace vyr::testing::ipc {
namespace {

constexpr int kPoolThreads = 4;
// Set before main, before the runtime first reads them.
const bool kProcessSettings = [] {
  ::setenv(settings::kMaxThreads, "4", 1);
  ::setenv(settings::kMaxTotalBytes, std::to_string(6u << 20).c_str(), 1);
  ::setenv(settings::kMaxProcessBytes, std::to_string(4u << 20).c_str(), 1);
  ::setenv(settings::kMaxUserBytes, std::to_string(11u << 19).c_str(), 1);
  return true;
}();

using BoundsTest = RuntimeTest;

#if !defined(_WIN32)
// Voluntary context switches of every thread of this process so far.
long long ContextSwitches() {
  long long sum = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream status(task.path() / "status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) sum += std::stoll(line.substr(24));
    }
  }
  return sum;
}
#endif

TEST_F(BoundsTest, RequestsThatBlockUseAtMostThePoolAndTheRestWait) {
  // Every connection had threads of its own: a peer could make the process start as many
  // threads as it liked.
  ASSERT_TRUE(kProcessSettings);
  auto service = Publish("svc");
  std::vector<std::shared_ptr<ConnectionHandler>> clients;
  std::vector<std::future<std::shared_ptr<ByteStream>>> calls;
  const int before = ThreadCount();
  for (int i = 0; i < 3 * kPoolThreads; ++i) {
    clients.push_back(Connect("svc"));
    calls.push_back(std::async(std::launch::async, [h = clients.back()] {
      return h->Send(Request(0, kGateWait), true);
    }));
  }
  // The service serves as many as its pool runs; the calls' own threads are the rest.
  ASSERT_TRUE(Eventually([] { return GateWaiters() == kPoolThreads; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(GateWaiters(), kPoolThreads);
  EXPECT_LE(ThreadCount(), before + 3 * kPoolThreads + kPoolThreads + 2);
  {
    std::lock_guard lock(Gate::Instance().mutex);
    Gate::Instance().open = true;
    Gate::Instance().cv.notify_all();
  }
  for (auto& call : calls) EXPECT_EQ(Of(call.get()), Bytes{1});
}

TEST_F(BoundsTest, AtTheTotalByteBoundConnectionsWaitAndAStalledFrameEndsAtItsTimeout) {
  // A frame's whole announced length was allocated at its header, without a bound over the
  // process: a few peers could make it hold gigabytes.
  ::setenv(settings::kFrameTimeoutMs, "1000", 1);
  auto service = Publish("svc");
  RecordingSink sink;
  // A peer announces a large frame (that the bounds could hold) and sends 3 MiB of it: it holds
  // about 4 MiB, which leaves a few KiB to this process's other connections.
  auto hog = RawConnect("svc");
  ASSERT_TRUE(hog->Valid());
  const Bytes start = Cat(Header((4u << 20) - 4096, 2, 1), Bytes(3u << 20));
  // Sent before the other peer connects: the send ends once the service read all but what the
  // socket or pipe buffers (far less than 1 MiB), so past 2 MiB, where the frame is charged
  // whole. Sent beside the other peer's calls, it may not have been read yet when they came (seen
  // under Wine), and the large call then went through at once.
  ASSERT_TRUE(hog->Send(start));
  // The other peer's frame, held back at the bound, and its caller's write, must outlast the
  // stalled frame's timeout: both get long ones. (The stalled peer was accepted and read
  // already, with the short one.)
  ::setenv(settings::kFrameTimeoutMs, "20000", 1);
  ::setenv(settings::kCallTimeoutMs, "20000", 1);
  auto other = Connect("svc");
  ASSERT_TRUE(other->IsConnected());
  // A small call passes beside it...
  EXPECT_EQ(Of(other->Send(Request(0, kEcho, Text("small")), true)), Text("small"));
  // ...a large one waits for room, and is served once the stalled frame timed out.
  const Bytes big(3u << 19, 5);
  EXPECT_EQ(Of(other->Send(Request(0, kEcho, big), true)), big);
  EXPECT_TRUE(hog->ClosedByPeer());
  EXPECT_TRUE(Eventually([&] { return !sink.Reports().empty(); }));
  EXPECT_NE(sink.Reports().at(0).text.find("frame timeout"), std::string::npos)
      << sink.Reports().at(0).text;
}

TEST_F(BoundsTest, APeerProcessAtItsByteBoundLeavesRoomForAnotherProcessOfItsUser) {
  // The bytes were bounded per connection and in all only: the connections of one process
  // could take the whole budget, and every other client's requests waited up to the frame
  // timeout.
  ::setenv(settings::kFrameTimeoutMs, "3000", 1);
  auto service = Publish("svc");
  // This process's connections announce frames of about 1 MB and send a few bytes of each: as
  // many as the whole budget holds, more than the bound of one process.
  const Bytes part = Cat(Header(1000000, 2, 1), Bytes(10));
  std::vector<std::unique_ptr<RawPeer>> hogs;
  for (int i = 0; i < 8; ++i) {
    hogs.push_back(RawConnect("svc"));
    ASSERT_TRUE(hogs.back()->Valid());
    ASSERT_TRUE(hogs.back()->Send(part));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // read up to a bound
  ::setenv(settings::kFrameTimeoutMs, "20000", 1);
  // Another process of the same user is served at once.
  ChildProcess other({paths::kTestPeer, "echo", "svc", "600000"});
  const std::string line = other.ReadLine();
  ASSERT_EQ(line.substr(0, 3), "OK ") << line;
  EXPECT_LT(std::stoi(line.substr(3)), 1000) << line;
  for (auto& hog : hogs) EXPECT_TRUE(hog->ClosedByPeer());  // at their frame timeout
}

TEST_F(BoundsTest, AnIdleProcessWithCallbacksComingFiveTimesASecondRarelyWakes) {
  // The idle-connection poller ticked every millisecond for a while after each call: a monitor
  // fed five entries a second switched context about 900 times a second.
#if defined(_WIN32)
  GTEST_SKIP() << "counts context switches as Linux's /proc gives them (the completion "
                  "port's watcher waits without a timeout unless a frame's deadline is due)";
#else
  auto service = Publish("svc");
  auto client = Connect("svc");
  int key = 0;
  ASSERT_TRUE(client->IsConnected());
  const int id = client->GetOrCreateStub(&key, "Test", TestStub::Factory())->GetObjectId();
  ASSERT_EQ(Of(client->Send(Request(0, kKeep, Int(id)), true)), Bytes{});
  std::shared_ptr<TestProxy> callback;
  {
    std::lock_guard lock(Kept::Instance().mutex);
    ASSERT_EQ(Kept::Instance().proxies.size(), 1u);
    callback = Kept::Instance().proxies[0];
  }
  const long long before = ContextSwitches();
  for (int i = 0; i < 10; ++i) {  // two seconds
    ASSERT_EQ(Of(callback->Call(kEcho, Text("entry"))), Text("entry"));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  // Both ends are in this process: 120 would be the bound of each end at 60 a second.
  const long long switches = ContextSwitches() - before;
  EXPECT_LT(switches, 120);
  RecordProperty("context_switches", std::to_string(switches));
#endif
}

}  // namespace
}  // namespace vyr::testing::ipc
