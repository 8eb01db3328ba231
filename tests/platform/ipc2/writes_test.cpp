// Peers that do not read what the service writes to them: the replies wait in the connection's
// bounded queue, no runtime thread waits for them, and everybody else is served. In a program of
// its own, since the pool's size is read once per process.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <future>

#include "raw_peer.h"
#include "runtime_fixture.h"

namespace vyr::testing::ipc {
namespace {

constexpr int kPoolThreads = 4;
// Set before main, before the runtime first reads them.
const bool kProcessSettings = [] {
  ::setenv(settings::kMaxThreads, "4", 1);
  return true;
}();

using WritesTest = RuntimeTest;

// True when a fresh client's call is answered within 1 s, three times in a row.
bool FreshClientServedWithin1s(std::shared_ptr<Connector>& client, const std::string& name) {
  for (int i = 0; i < 3; ++i) {
    auto call = std::async(std::launch::async, [&client, name] {
      auto handler = client->ConnectImpl(name, "", {"test"});
      return handler->Send(Request(0, kEcho, Text("fresh")), true);
    });
    if (call.wait_for(std::chrono::seconds(1)) != std::future_status::ready) {
      ADD_FAILURE() << "call " << i << " not answered within 1 s";
      call.wait();
      return false;
    }
    const Bytes reply = Of(call.get());
    if (reply != Text("fresh")) {
      ADD_FAILURE() << "call " << i << " answered " << reply.size() << " bytes";
      return false;
    }
  }
  return true;
}

TEST_F(WritesTest, APeerThatReadsNoRepliesHoldsNoThreadAndIsClosedAtTheStallBound) {
  // A client that wrote 2,000 requests and read nothing held the pool: the thread writing its
  // replies waited for the socket, and the others waited behind it on the write lock, for the
  // write bound (10 s), while nobody else was served.
  ASSERT_TRUE(kProcessSettings);
  ::setenv(settings::kMaxWriteQueueBytes, "65536", 1);
  ::setenv(settings::kWriteStallTimeoutMs, "1500", 1);
  auto service = Publish("svc");
  ASSERT_TRUE(Connect("svc")->IsConnected());  // the pool runs
  RecordingSink sink;
  const int before = ThreadCount();
  auto peer = RawConnect("svc");
  ASSERT_TRUE(peer->Valid());
  // 2,000 requests whose replies (1 KiB each) far exceed the socket's buffer and the queue.
  Bytes flood;
  for (std::uint32_t i = 1; i <= 2000; ++i) {
    const Bytes request = Of(Request(0, kEcho, Bytes(1024, 9)));
    flood = Cat(flood, Cat(Header(static_cast<std::uint32_t>(request.size()), 2, i), request));
  }
  // The service stops reading it at the queue's bound, so this send blocks until it is closed.
  std::thread sending([&] { peer->Send(flood); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(FreshClientServedWithin1s(client_, "svc"));
  EXPECT_LE(ThreadCount(), before + kPoolThreads + 4);  // the calls' own threads and the pool's
  // Closed once its queue stayed at the bound for the stall timeout, with one report.
  ASSERT_TRUE(Eventually([&] { return !sink.Reports().empty(); }));
  EXPECT_TRUE(peer->ClosedByPeer());
  sending.join();
  ASSERT_EQ(sink.Reports().size(), 1u);
  EXPECT_NE(sink.Reports()[0].text.find("VYR_IPC_WRITE_STALL_TIMEOUT_MS"), std::string::npos);
  EXPECT_TRUE(FreshClientServedWithin1s(client_, "svc"));
}

TEST_F(WritesTest, ReleasesToAPeerThatNeverAnswersHoldNoThread) {
  // A stub that made a proxy of the caller's object and dropped it sent the release and waited
  // up to the release timeout (2 s) for a reply that never came; the waiting pool threads were
  // replaced, so that 5 peers x 64 such requests took the service to hundreds of threads and
  // nobody else was served.
  ASSERT_TRUE(kProcessSettings);
  auto service = Publish("svc");
  ASSERT_TRUE(Connect("svc")->IsConnected());
  RecordingSink sink;
  const int before = ThreadCount();
  std::vector<std::unique_ptr<RawPeer>> peers;
  for (int p = 0; p < 5; ++p) {
    peers.push_back(RawConnect("svc"));
    ASSERT_TRUE(peers.back()->Valid());
    Bytes requests;
    for (std::uint32_t i = 1; i <= 64; ++i) {
      // Object 7 of the peer: the proxy's release goes to the peer, which never answers.
      const Bytes request = Of(Request(0, kProxyAndDrop, Int(7)));
      requests =
          Cat(requests, Cat(Header(static_cast<std::uint32_t>(request.size()), 2, i), request));
    }
    ASSERT_TRUE(peers.back()->Send(requests));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(FreshClientServedWithin1s(client_, "svc"));
  EXPECT_LE(ThreadCount(), before + kPoolThreads + 4);
  // Each peer got the release requests, each with a call id: the wire still asks for a reply.
  Bytes header = peers[0]->ReadFrame();
  while (!header.empty() && header[4] != 2) header = peers[0]->ReadFrame();
  ASSERT_FALSE(header.empty());
  EXPECT_NE(IntAt(header, 8), 0);
}

}  // namespace
}  // namespace vyr::testing::ipc
