// Calls between processes: round trips, many threads on one connection, nested calls in both
// directions, a blocked call beside others, and the empty replies of failed calls.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "runtime_fixture.h"

namespace vyr::testing::ipc {
namespace {

using CallsTest = RuntimeTest;

TEST_F(CallsTest, RoundTripsToAnotherProcessCarryEveryPayloadSize) {
  auto server = StartServer("svc");
  auto handler = Connect("svc");
  ASSERT_TRUE(handler->IsConnected());
  EXPECT_FALSE(handler->IsServer());
  EXPECT_EQ(handler->GetPeerCredentials().pid, server->Pid());
#if defined(_WIN32)
  // The peer's user is its SID; every process of this test runs as the same user.
  EXPECT_EQ(handler->GetPeerCredentials().user.rfind("S-1-", 0), 0u);
  EXPECT_EQ(handler->GetPeerCredentials().uid, -1);
#else
  EXPECT_EQ(handler->GetPeerCredentials().uid, static_cast<std::int64_t>(::geteuid()));
  EXPECT_EQ(handler->GetPeerCredentials().user, std::to_string(::geteuid()));
#endif
  EXPECT_EQ(IntAt(Of(handler->Send(Request(0, kPid), true))), server->Pid());

  for (const std::size_t size : {0u, 1u, 15u, 4096u, 40000u, 70000u, 1u << 20}) {
    SCOPED_TRACE(size);
    Bytes payload(size);
    for (std::size_t i = 0; i < size; ++i) payload[i] = static_cast<std::uint8_t>(i * 7 + size);
    const auto reply = handler->Send(Request(0, kEcho, payload), true);
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(reply->ReadPosition(), 0u);
    EXPECT_EQ(Of(reply), payload);
  }
}

TEST_F(CallsTest, ModuleIdsComeFromTheServersTable) {
  auto server = StartServer("svc");
  auto handler = Connect("svc");
  RecordingSink sink;
  EXPECT_EQ(handler->GetModuleId("test"), 1);
  EXPECT_EQ(handler->GetModuleId("x"), 2);
  EXPECT_TRUE(sink.Reports().empty());
  EXPECT_EQ(handler->GetModuleId("nope"), 0);
  ASSERT_EQ(sink.Reports().size(), 1u);
  EXPECT_NE(sink.Reports()[0].text.find("nope"), std::string::npos);
  EXPECT_EQ(sink.Reports()[0].component, "IPC2");
}

TEST_F(CallsTest, ManyThreadsOnOneConnectionEachGetTheirOwnReply) {
  auto server = StartServer("svc");
  auto handler = Connect("svc");
  ASSERT_TRUE(handler->IsConnected());
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 12; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        const Bytes payload = Cat(Int(t), Int(i));
        if (Of(handler->Send(Request(0, kEcho, payload), true)) != payload) ++wrong;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong, 0);
}

TEST_F(CallsTest, NestedCallsGoBothWaysWithoutDeadlock) {
  auto server = StartServer("svc");
  auto handler = Connect("svc");
  int key = 0;
  // Each reference sent counts the stub up, as the binding's marshallers do.
  const auto ref = [&] {
    return handler->GetOrCreateStub(&key, "Test", TestStub::Factory())->GetObjectId();
  };
  // The server calls our stub inside our call, and so on: 9 calls deep on two threads.
  EXPECT_EQ(Of(handler->Send(Request(0, kNest, Cat(Int(9), Int(ref()))), true)), Text("done"));
  EXPECT_EQ(Of(handler->Send(Request(0, kCallBack, Cat(Int(ref()), Text("cb"))), true)),
            Text("cb"));

  // The same from several threads at once.
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 30; ++i) {
        const auto r = handler->Send(Request(0, kNest, Cat(Int(4), Int(ref()))), true);
        if (Of(r) != Text("done")) ++wrong;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong, 0);
}

TEST_F(CallsTest, ABlockedCallDoesNotStopOtherCallsOfTheConnection) {
  auto server = StartServer("svc");
  auto handler = Connect("svc");
  std::thread waiter([&] {
    // Replies 1 only if the gate opened, which takes a second call served meanwhile.
    EXPECT_EQ(Of(handler->Send(Request(0, kGateWait), true)), Bytes{1});
  });
  EXPECT_NE(handler->Send(Request(0, kGateOpen), true), nullptr);
  waiter.join();
}

TEST_F(CallsTest, AClientCallbackThatBlocksDoesNotStopTheClientsOtherCalls) {
  auto server = Publish("svc");  // in this process: the gate is shared by both ends
  auto handler = Connect("svc");
  int key = 0;
  auto stub = handler->GetOrCreateStub(&key, "Test", TestStub::Factory());
  // The server keeps a proxy of our stub; a callback to it blocks at the gate in our process.
  ASSERT_NE(handler->Send(Request(0, kKeep, Int(stub->GetObjectId())), true), nullptr);
  std::shared_ptr<TestProxy> callback;
  {
    std::lock_guard lock(Kept::Instance().mutex);
    callback = Kept::Instance().proxies.at(0);
  }
  std::thread blocked([&] { EXPECT_EQ(Of(callback->Call(kGateWait)), Bytes{1}); });
  EXPECT_EQ(Of(handler->Send(Request(0, kEcho, Text("meanwhile")), true)), Text("meanwhile"));
  EXPECT_NE(handler->Send(Request(0, kGateOpen), true), nullptr);
  blocked.join();
}

TEST_F(CallsTest, FailedCallsGiveAnEmptyReplyWithOneReportAndTheConnectionStays) {
  auto server = Publish("svc");
  auto handler = Connect("svc");
  ASSERT_TRUE(handler->IsConnected());
  struct Case {
    const char* name;
    std::shared_ptr<ByteStream> request;
  } const cases[] = {
      {"the stub throws", Request(0, kThrow)},
      {"the stub gives no reply", Request(0, kNoReply)},
      {"unknown method", Request(0, 999)},
      {"no stub for the object id", Request(77, kEcho)},
      {"too short for an object id", StreamOf({1, 2})},
      {"too short for the stub", StreamOf(Cat(Int(0), Bytes{1, 2}))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingSink sink;
    EXPECT_EQ(handler->Send(c.request, true), nullptr);
    EXPECT_EQ(sink.Reports().size(), 1u);
    EXPECT_TRUE(handler->IsConnected());
    EXPECT_EQ(Of(handler->Send(Request(0, kEcho, Text("ok")), true)), Text("ok"));
  }
}

TEST_F(CallsTest, AOneWayRequestIsServedWithoutAReply) {
  auto server = Publish("svc");
  auto handler = Connect("svc");
  EXPECT_EQ(handler->Send(Request(0, kGateOpen), false), nullptr);
  EXPECT_EQ(Of(handler->Send(Request(0, kGateWait), true)), Bytes{1});
}

TEST_F(CallsTest, ATimedOutCallGetsAnEmptyReplyAndItsLateReplyIsDiscarded) {
  ::setenv(settings::kCallTimeoutMs, "150", 1);
  auto server = StartServer("svc");
  auto handler = Connect("svc");
  RecordingSink sink;
  EXPECT_EQ(handler->Send(Request(0, kGateWait), true), nullptr);
  EXPECT_EQ(sink.Reports().size(), 1u);
  // Opening the gate lets the late reply come; it must not close the connection.
  EXPECT_NE(handler->Send(Request(0, kGateOpen), true), nullptr);
  for (int i = 0; i < 50; ++i) {
    ASSERT_EQ(Of(handler->Send(Request(0, kEcho, Int(i)), true)), Int(i));
  }
  EXPECT_TRUE(handler->IsConnected());
}

TEST_F(CallsTest, AConnectionServesAtMostTheSetNumberOfRequestsAtOnce) {
  ::setenv(settings::kMaxInFlight, "2", 1);
  auto service = Publish("svc");
  auto flooding = Connect("svc");
  auto other = Connect("svc");
  MostGateWaiters() = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < 5; ++i) {
    threads.emplace_back(
        [&] { EXPECT_EQ(Of(flooding->Send(Request(0, kGateWait), true)), Bytes{1}); });
  }
  ASSERT_TRUE(Eventually([] { return GateWaiters() == 2; }));
  // The other connection is still served while the first one waits for room.
  EXPECT_EQ(Of(other->Send(Request(0, kEcho, Text("other")), true)), Text("other"));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // room for a third, if read
  EXPECT_EQ(GateWaiters(), 2);
  EXPECT_NE(other->Send(Request(0, kGateOpen), true), nullptr);
  for (auto& t : threads) t.join();
  EXPECT_EQ(MostGateWaiters(), 2);
}

TEST_F(CallsTest, ACallerThatReadsOtherRepliesStillTimesOut) {
  // The timed-out caller is the one reading the socket, and replies for another thread keep
  // coming: its own deadline must still end its call.
  ::setenv(settings::kCallTimeoutMs, "300", 1);
  auto service = Publish("svc");
  auto handler = Connect("svc");
  std::atomic<bool> finished{false};
  std::shared_ptr<ByteStream> reply = StreamOf({1});
  std::thread waiter([&] {
    reply = handler->Send(Request(0, kGateWait), true);
    finished = true;
  });
  ASSERT_TRUE(Eventually([] { return GateWaiters() == 1; }));  // it waits, and reads
  bool endedByTimeout = false;
  const auto cap = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < cap) {
    if (finished) {
      endedByTimeout = true;
      break;
    }
    ASSERT_EQ(Of(handler->Send(Request(0, kEcho, Text("busy")), true)), Text("busy"));
  }
  EXPECT_NE(handler->Send(Request(0, kGateOpen), true), nullptr);
  waiter.join();
  EXPECT_TRUE(endedByTimeout);
  EXPECT_EQ(reply, nullptr);
}

TEST_F(CallsTest, ARequestOverTheFrameLimitIsNotSent) {
  ::setenv(settings::kMaxFrameBytes, "1000", 1);
  auto server = Publish("svc");
  auto handler = Connect("svc");
  RecordingSink sink;
  EXPECT_EQ(handler->Send(Request(0, kEcho, Bytes(2000)), true), nullptr);
  EXPECT_EQ(sink.Reports().size(), 1u);
  EXPECT_TRUE(handler->IsConnected());
  EXPECT_EQ(Of(handler->Send(Request(0, kEcho, Bytes(900)), true)), Bytes(900));
}

}  // namespace
}  // namespace vyr::testing::ipc
