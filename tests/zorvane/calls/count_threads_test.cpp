// The runtime raises and lowers the counts of stubs and proxies from several threads at once:
// the counts must stay exact and free of data races (this program also runs under
// ThreadSanitizer).
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "recording_sink.h"
#include "test_objects.h"
#include "vyr/iface/zorvane/interfacebrokers.h"
#include "vyr/iface/zorvane/zorvaneproxy.h"

namespace vyr::testing {
namespace {

namespace ipc2 = vyr::proglibs::ipc2;

constexpr int kThreads = 8;
constexpr int kRounds = 2000;

// Runs `body` on kThreads threads at once.
template <class Body>
void OnManyThreads(Body body) {
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) threads.emplace_back(body);
  for (auto& thread : threads) thread.join();
}

TEST(CountThreads, StubCountsStayExactUnderConcurrentRaisesAndReleases) {
  RecordingSink sink;
  const auto brokers = zv::MakeInterfaceBrokers();
  const auto handler = FakeConnection::Make(true);
  const std::shared_ptr<ipc2::IStub> stubs[] = {
      brokers->zorvaneBroker->makeZorvaneStub(nullptr, 1, handler, brokers,
                                              std::make_shared<RecordingService>()),
      brokers->zorvaneBroker->makeMonitorClientStub(nullptr, 2, handler, brokers,
                                                    std::make_shared<RecordingClient>())};
  for (const auto& stub : stubs) {
    OnManyThreads([&] {
      for (int i = 0; i < kRounds; ++i) {
        stub->IncreaseReferenceCount();
        stub->IncreaseReferenceCount();
        stub->DecreaseReferenceCount(1);
      }
    });
    // Started at 1, raised by one per round and thread.
    EXPECT_EQ(stub->DecreaseReferenceCount(kThreads * kRounds), 1);
  }
  EXPECT_TRUE(sink.Reports().empty());
}

TEST(CountThreads, ProxyCountStaysExactUnderConcurrentRaises) {
  const auto brokers = zv::MakeInterfaceBrokers();
  const auto handler = FakeConnection::Make(false, 3);
  {
    auto proxy = brokers->zorvaneBroker->makeZorvaneProxy(7, handler, brokers);
    OnManyThreads([&] {
      for (int i = 0; i < kRounds; ++i) proxy->IncreaseReferenceCount();
    });
  }
  const auto sent = handler->Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], Concat({Header(7, 3, 1), Le32(1 + kThreads * kRounds)}));
}

}  // namespace
}  // namespace vyr::testing
