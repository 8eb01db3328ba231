// The memory a service keeps after its peers sent large frames, in a program of its own, so that
// what other tests allocated does not blur the counts.
#include <gtest/gtest.h>
#if !defined(_WIN32)
#include <unistd.h>
#endif

#include <fstream>
#include <thread>

#include "raw_peer.h"
#include "runtime_fixture.h"

namespace vyr::testing::ipc {
namespace {

using MemoryTest = RuntimeTest;

#if !defined(_WIN32)
// Bytes of this process resident in memory, as the system counts them.
long long Resident() {
  std::ifstream statm("/proc/self/statm");
  long long size = 0;
  long long pages = 0;
  statm >> size >> pages;
  return pages * ::sysconf(_SC_PAGESIZE);
}
#endif

TEST_F(MemoryTest, ResidentMemoryReturnsNearItsLevelAfterBurstsOfLargeFrames) {
  // Every buffer of a large frame was freed, but the heap kept the memory: after a few rounds
  // of large frames hundreds of megabytes stayed resident for good.
#if defined(_WIN32)
  GTEST_SKIP() << "counts resident memory as Linux's /proc gives it";
#else
  auto service = Publish("svc");
  constexpr int kPeers = 8;
  constexpr int kRounds = 6;
  // Made once, before the count: a request of an unknown method, answered with an error at
  // once, so that what the service allocates for the frames is all that counts.
  const Bytes request = Cat(Of(Request(0, 99)), Bytes(8u << 20, 1));
  const Bytes frame = Cat(Header(static_cast<std::uint32_t>(request.size()), 2, 1), request);
  std::vector<std::unique_ptr<RawPeer>> peers;
  for (int i = 0; i < kPeers; ++i) {
    peers.push_back(RawConnect("svc"));
    ASSERT_TRUE(peers.back()->Valid());
    ASSERT_EQ(peers.back()->ReadFrame().size(), 16u);  // the Hello
  }
  const long long before = Resident();
  long long most = before;
  for (int round = 0; round < kRounds; ++round) {
    std::vector<std::thread> sending;
    std::atomic<int> answered{0};
    for (auto& peer : peers) {
      sending.emplace_back([&, p = peer.get()] {
        if (!p->Send(frame)) return;
        const Bytes reply = p->ReadFrame();
        answered += reply.size() == 16u && reply[4] == 4;
      });
    }
    for (auto& t : sending) t.join();
    ASSERT_EQ(answered.load(), kPeers);
    most = std::max(most, Resident());
  }
  const long long after = Resident();
  RecordProperty("resident_growth_bytes", std::to_string(after - before));
  // Each round made the service hold about 16 MiB per peer for a moment.
  EXPECT_LT(after - before, 24LL << 20) << "before " << before << ", after " << after
                                        << ", at most " << most;
#endif
}

}  // namespace
}  // namespace vyr::testing::ipc
