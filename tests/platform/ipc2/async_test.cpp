// Asynchronous calls and ordered streams over real connections: completions run once, with an
// empty reply when the connection is lost or the call timeout passes; the requests of one
// stream are served one at a time in the order sent, also by a peer that does not know streams
// (then the sender keeps one outstanding); plain requests read in one go are served beside one
// of them that blocks; the bound of outstanding calls refuses.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <vector>

#include "raw_peer.h"
#include "runtime_fixture.h"

namespace vyr::testing::ipc {
namespace {

using AsyncTest = RuntimeTest;

// The replies of asynchronous calls, each kept once, by the call's index.
struct Completions {
  std::mutex mutex;
  std::vector<int> runs;                     // per call: how often its completion ran
  std::vector<std::shared_ptr<ByteStream>> replies;
  explicit Completions(int n) : runs(n, 0), replies(n) {}
  ConnectionHandler::ReplyHandler For(int i) {
    return [this, i](std::shared_ptr<ByteStream> reply) {
      std::lock_guard lock(mutex);
      ++runs[i];
      replies[i] = std::move(reply);
    };
  }
  int Ran() {
    std::lock_guard lock(mutex);
    int n = 0;
    for (const int r : runs) n += r;
    return n;
  }
};

TEST_F(AsyncTest, TheRequestsOfOneStreamAreServedOneAtATimeInTheOrderSent) {
  // The receiving runtime handed a connection's buffered requests to parallel pool threads, so
  // requests sent one after the other without waiting were served out of order.
  constexpr int kCalls = 20000;
  auto service = Publish("svc");
  auto client = Connect("svc");
  ASSERT_TRUE(client->IsConnected());
  {
    std::lock_guard lock(Recorded::Instance().mutex);
    Recorded::Instance().order.clear();
    Recorded::Instance().most = 0;
  }
  Completions done(kCalls);
  // Requests outside the stream, in parallel with it, from other threads.
  std::atomic<bool> stop{false};
  std::thread other([&] {
    while (!stop) EXPECT_EQ(Of(client->Send(Request(0, kEcho, Text("o")), true)), Text("o"));
  });
  for (int i = 0; i < kCalls; ++i) {
    // At the bound of outstanding calls it refuses: tried again once completions ran.
    while (!client->SendAsync(Request(0, kRecord, Int(i)), 42, done.For(i))) {
      std::this_thread::yield();
    }
  }
  ASSERT_TRUE(Eventually([&] { return done.Ran() == kCalls; }));
  stop = true;
  other.join();
  std::lock_guard lock(Recorded::Instance().mutex);
  const std::vector<std::int32_t>& order = Recorded::Instance().order;
  ASSERT_EQ(order.size(), static_cast<std::size_t>(kCalls));
  int misplaced = 0;
  for (int i = 0; i < kCalls; ++i) misplaced += order[i] != i;
  EXPECT_EQ(misplaced, 0);
  EXPECT_EQ(Recorded::Instance().most, 1);
  for (int i = 0; i < kCalls; ++i) {
    ASSERT_EQ(done.runs[i], 1) << i;
    ASSERT_EQ(Of(done.replies[i]), Int(i)) << i;
  }
}

TEST_F(AsyncTest, StreamsSentFromManyThreadsAtOnceKeepTheirOrderBesideWaitingCalls) {
  // Threads that find the connection being written hand their frames to the thread that
  // writes: none may be left behind, and each thread's keep their order.
  constexpr int kStreams = 4;
  constexpr int kCalls = 5000;  // per stream
  constexpr int kCallers = 4;   // threads that wait for replies meanwhile
  auto service = Publish("svc");
  auto client = Connect("svc");
  ASSERT_TRUE(client->IsConnected());
  {
    std::lock_guard lock(Recorded::Instance().mutex);
    Recorded::Instance().order.clear();
  }
  Completions done(kStreams * kCalls);
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int c = 0; c < kCallers; ++c) {
    threads.emplace_back([&, c] {
      for (int i = 0; !stop; ++i) {
        const Bytes payload = Cat(Int(c), Int(i));
        if (Of(client->Send(Request(0, kEcho, payload), true)) != payload) ++wrong;
      }
    });
  }
  std::vector<std::thread> senders;
  for (int t = 0; t < kStreams; ++t) {
    senders.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        const int index = t * kCalls + i;
        while (!client->SendAsync(Request(0, kRecord, Int(index)), 100 + t, done.For(index))) {
          std::this_thread::yield();
        }
      }
    });
  }
  for (auto& t : senders) t.join();
  ASSERT_TRUE(Eventually([&] { return done.Ran() == kStreams * kCalls; }));
  stop = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong, 0);
  std::lock_guard lock(Recorded::Instance().mutex);
  const std::vector<std::int32_t>& order = Recorded::Instance().order;
  ASSERT_EQ(order.size(), static_cast<std::size_t>(kStreams * kCalls));
  std::vector<int> next(kStreams, 0);
  int misplaced = 0;
  for (const std::int32_t index : order) {
    const int t = index / kCalls;
    misplaced += index % kCalls != next[t];
    next[t] = index % kCalls + 1;
  }
  EXPECT_EQ(misplaced, 0);
  for (int i = 0; i < kStreams * kCalls; ++i) {
    ASSERT_EQ(done.runs[i], 1) << i;
    ASSERT_EQ(Of(done.replies[i]), Int(i)) << i;
  }
}

TEST_F(AsyncTest, AStreamSentWhileServingTheCallersRequestKeepsItsOrder) {
  // A service that starts a stream to its client inside the client's call (as a service that
  // starts a client's deliveries in its registration) and goes on from another thread: the
  // client's thread waiting for that call ran the first requests itself, while the pool
  // served the later ones beside it.
  constexpr int kCalls = 4000;
  auto service = Publish("svc");
  auto client = Connect("svc");
  ASSERT_TRUE(client->IsConnected());
  {
    std::lock_guard lock(Recorded::Instance().mutex);
    Recorded::Instance().order.clear();
    Recorded::Instance().most = 0;
  }
  int key = 0;
  const int id = client->GetOrCreateStub(&key, "Test", TestStub::Factory())->GetObjectId();
  EXPECT_TRUE(client->Send(Request(0, kStreamBack, Cat(Int(id), Int(kCalls))), true));
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(Recorded::Instance().mutex);
    return Recorded::Instance().order.size() == static_cast<std::size_t>(kCalls);
  }));
  std::lock_guard lock(Recorded::Instance().mutex);
  const std::vector<std::int32_t>& order = Recorded::Instance().order;
  int misplaced = 0;
  for (int i = 0; i < kCalls; ++i) misplaced += order[i] != i;
  EXPECT_EQ(misplaced, 0);
  EXPECT_EQ(Recorded::Instance().most, 1);
}

TEST_F(AsyncTest, CallsInFlightCompleteOnceWithAnEmptyReplyAtLossAndAtTheCallTimeout) {
  struct Case {
    const char* name;
    const char* service;
    const char* callTimeoutMs;  // nullptr: none; the server goes away, or the client
    bool dropHandler;           // the client's program lets its handler go
  };
  for (const Case& c : {Case{"loss", "lost", nullptr, false},
                        Case{"call timeout", "slow", "200", false},
                        Case{"handler dropped", "dropped", nullptr, true}}) {
    SCOPED_TRACE(c.name);
    if (c.callTimeoutMs != nullptr) ::setenv(settings::kCallTimeoutMs, c.callTimeoutMs, 1);
    FakeServer fake(c.service);
    ASSERT_TRUE(fake.Bound());
    auto handler = Connect(c.service);
    RawPeer& server = fake.Accepted();
    ASSERT_TRUE(handler->IsConnected());
    RecordingSink sink;
    constexpr int kCalls = 10;
    Completions done(kCalls);
    for (int i = 0; i < kCalls; ++i) {
      ASSERT_TRUE(handler->SendAsync(Request(0, kEcho, Int(i)), i % 2 == 0 ? 0 : 3, done.For(i)));
    }
    ASSERT_FALSE(server.ReadFrame().empty());  // they are on their way
    if (c.dropHandler) {
      handler.reset();
    } else if (c.callTimeoutMs == nullptr) {
      server.Shutdown();
    }
    ASSERT_TRUE(Eventually([&] { return done.Ran() == kCalls; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // a second run would show
    for (int i = 0; i < kCalls; ++i) {
      EXPECT_EQ(done.runs[i], 1) << i;
      EXPECT_EQ(done.replies[i], nullptr) << i;
    }
    ::unsetenv(settings::kCallTimeoutMs);
    server.Shutdown();
  }
}

TEST_F(AsyncTest, ARequestThatBlocksInABurstOfItsStreamHoldsUpNeitherEarlierRepliesNorOthers) {
  // The thread that serves a burst of one stream writes its replies together when it is done,
  // and reads on itself afterwards: a request of the burst that blocks must not keep the
  // replies of those served before it, nor the connection unread.
  auto service = Publish("svc");
  auto peer = RawConnect("svc");
  ASSERT_TRUE(peer->Valid());
  ASSERT_EQ(peer->ReadFrame().at(4), 1) << "the server's Hello";
  const Bytes streams = {1, 0, 0, 0};  // our Hello: we know streams
  const Bytes key = {7, 0, 0, 0, 0, 0, 0, 0};
  Bytes burst = Cat(Header(4, 1, 0), streams);
  const Bytes echo = Of(Request(0, kEcho, Text("a")));
  const Bytes wait = Of(Request(0, kGateWait));
  burst = Cat(burst, Cat(Cat(Header(static_cast<std::uint32_t>(echo.size()), 2, 1, 1), key), echo));
  burst = Cat(burst, Cat(Cat(Header(static_cast<std::uint32_t>(wait.size()), 2, 2, 1), key), wait));
  ASSERT_TRUE(peer->Send(burst));  // one write: one burst
  // The gate waits up to 10 s; the echo's reply comes long before.
  ASSERT_TRUE(peer->Readable(std::chrono::milliseconds(3000)));
  const Bytes header = peer->ReadExactly(16);
  ASSERT_EQ(header.size(), 16u);
  EXPECT_EQ(header[4], 3) << "a reply";
  EXPECT_EQ(IntAt(header, 8), 1) << "to the echo";
  EXPECT_EQ(peer->ReadExactly(static_cast<std::size_t>(IntAt(header))), Text("a"));
  EXPECT_EQ(GateWaiters(), 1) << "while the gate's request still waits";
  // Nobody reads the connection while the burst's thread serves it; a request outside the
  // stream that comes meanwhile is served all the same, beside the one that waits.
  const Bytes plain = Of(Request(0, kEcho, Text("b")));
  ASSERT_TRUE(peer->Send(Cat(Header(static_cast<std::uint32_t>(plain.size()), 2, 3), plain)));
  ASSERT_TRUE(peer->Readable(std::chrono::milliseconds(3000)));
  const Bytes third = peer->ReadExactly(16);
  ASSERT_EQ(third.size(), 16u);
  EXPECT_EQ(IntAt(third, 8), 3);
  EXPECT_EQ(peer->ReadExactly(static_cast<std::size_t>(IntAt(third))), Text("b"));
  EXPECT_EQ(GateWaiters(), 1);
  {
    Gate& gate = Gate::Instance();
    std::lock_guard lock(gate.mutex);
    gate.open = true;
    gate.cv.notify_all();
  }
  const Bytes second = peer->ReadExactly(16);
  ASSERT_EQ(second.size(), 16u);
  EXPECT_EQ(IntAt(second, 8), 2);
  EXPECT_EQ(peer->ReadExactly(static_cast<std::size_t>(IntAt(second))), Bytes{1}) << "opened";
}

TEST_F(AsyncTest, RequestsReadInOneGoAreServedBesideThoseOfThemThatBlock) {
  // Plain requests beside the streams: the thread that reads several at once serves them
  // itself, one after the other, and asks for one more thread when one of them takes long:
  // requests behind one that blocks must still be served, each blocking one on a thread of
  // its own.
  auto service = Publish("svc");  // in this process: the gate is counted here
  auto peer = RawConnect("svc");
  ASSERT_TRUE(peer->Valid());
  ASSERT_EQ(peer->ReadFrame().at(4), 1) << "the server's Hello";
  MostGateWaiters() = 0;
  const Bytes wait = Of(Request(0, kGateWait));
  const Bytes echo = Of(Request(0, kEcho, Text("e")));
  const auto size = [](const Bytes& b) { return static_cast<std::uint32_t>(b.size()); };
  // Call ids 1 to 5: wait, wait, echo, wait, echo; one write, one read on the other end.
  Bytes burst;
  for (std::uint32_t id = 1; id <= 5; ++id) {
    const Bytes& request = id == 3 || id == 5 ? echo : wait;
    burst = Cat(burst, Cat(Header(size(request), 2, id), request));
  }
  ASSERT_TRUE(peer->Send(burst));
  // The echoes' replies come while all three waits wait (the gate waits up to 10 s).
  std::vector<int> echoed;
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(peer->Readable(std::chrono::milliseconds(3000))) << i;
    const Bytes header = peer->ReadExactly(16);
    ASSERT_EQ(header.size(), 16u);
    EXPECT_EQ(header[4], 3) << "a reply";
    echoed.push_back(IntAt(header, 8));
    EXPECT_EQ(peer->ReadExactly(static_cast<std::size_t>(IntAt(header))), Text("e"));
  }
  std::sort(echoed.begin(), echoed.end());
  EXPECT_EQ(echoed, (std::vector<int>{3, 5}));
  EXPECT_TRUE(Eventually([] { return GateWaiters() == 3; }));
  {
    Gate& gate = Gate::Instance();
    std::lock_guard lock(gate.mutex);
    gate.open = true;
    gate.cv.notify_all();
  }
  std::vector<int> opened;
  for (int i = 0; i < 3; ++i) {
    const Bytes header = peer->ReadExactly(16);
    ASSERT_EQ(header.size(), 16u) << i;
    opened.push_back(IntAt(header, 8));
    EXPECT_EQ(peer->ReadExactly(static_cast<std::size_t>(IntAt(header))), Bytes{1}) << "opened";
  }
  std::sort(opened.begin(), opened.end());
  EXPECT_EQ(opened, (std::vector<int>{1, 2, 4}));
  EXPECT_EQ(MostGateWaiters(), 3);
}

TEST_F(AsyncTest, APeerWithoutStreamsIsServedAsBeforeAndGetsOneRequestOfAStreamAtATime) {
  // The fake server's Hello says nothing of streams, as an older runtime's.
  FakeServer fake("fake");
  ASSERT_TRUE(fake.Bound());
  auto handler = Connect("fake");
  RawPeer& server = fake.Accepted();
  ASSERT_TRUE(handler->IsConnected());
  Completions done(3);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(handler->SendAsync(Request(0, kEcho, Int(i)), 9, done.For(i)));
  }
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    // A plain request: no Hello of ours, no flags, no stream key.
    const Bytes header = server.ReadExactly(16);
    ASSERT_EQ(header.size(), 16u);
    EXPECT_EQ(header[4], 2);
    EXPECT_EQ(header[5], 0);
    const Bytes payload = server.ReadExactly(static_cast<std::size_t>(IntAt(header)));
    EXPECT_EQ(payload, Of(Request(0, kEcho, Int(i))));
    // The next one of the stream comes only after this one's reply.
    EXPECT_FALSE(server.Readable(std::chrono::milliseconds(100)));
    const Bytes reply = Int(100 + i);
    ASSERT_TRUE(server.Send(Cat(Header(4, 3, static_cast<std::uint32_t>(IntAt(header, 8))), reply)));
  }
  ASSERT_TRUE(Eventually([&] { return done.Ran() == 3; }));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Of(done.replies[i]), Int(100 + i));
  // A waiting call to it goes on as before.
  auto call = std::async(std::launch::async,
                         [&] { return handler->Send(Request(0, kEcho, Text("x")), true); });
  const Bytes header = server.ReadFrame();
  ASSERT_FALSE(header.empty());
  ASSERT_TRUE(server.Send(Cat(Header(1, 3, static_cast<std::uint32_t>(IntAt(header, 8))), {7})));
  EXPECT_EQ(Of(call.get()), Bytes{7});
}

TEST_F(AsyncTest, StreamsThatACallerReadPastTheLimitInFlightAreAllServed) {
  // The caller waiting for its reply reads the streams the peer starts meanwhile: the first
  // request of stream 1 goes to the pool (the limit of one in flight is reached), that of
  // stream 2 waits in the backlog, and the next ones of both wait behind them. Those behind
  // stream 2's first took up the limit as well, so that once stream 1 was done, the backlog
  // never went: stream 2 was never served, and the connection read nothing more.
  ::setenv(settings::kMaxInFlight, "1", 1);
  FakeServer fake("fake", /*streams=*/true);
  ASSERT_TRUE(fake.Bound());
  auto handler = Connect("fake");
  RawPeer& server = fake.Accepted();
  ASSERT_TRUE(handler->IsConnected());
  ASSERT_FALSE(server.ReadFrame().empty());  // the client's Hello: it knows streams
  int key = 0;
  const int id = handler->GetOrCreateStub(&key, "Test", TestStub::Factory())->GetObjectId();
  auto call = std::async(std::launch::async,
                         [&] { return handler->Send(Request(0, kEcho, Text("x")), true); });
  const Bytes header = server.ReadFrame();
  ASSERT_FALSE(header.empty());
  // Stream 1's first waits at the gate until the caller has its reply.
  const Bytes frames[] = {
      StreamRequest(101, 1, Of(Request(id, kGateWait))),
      StreamRequest(102, 1, Of(Request(id, kRecord, Int(10)))),
      StreamRequest(103, 2, Of(Request(id, kRecord, Int(20)))),
      StreamRequest(104, 2, Of(Request(id, kRecord, Int(21)))),
      Cat(Header(1, 3, static_cast<std::uint32_t>(IntAt(header, 8))), {7}),  // the call's reply
  };
  Bytes all;
  for (const Bytes& frame : frames) all = Cat(all, frame);
  ASSERT_TRUE(server.Send(all));  // at once, so that the caller reads them all
  EXPECT_EQ(Of(call.get()), Bytes{7});
  {
    std::lock_guard lock(Gate::Instance().mutex);
    Gate::Instance().open = true;
    Gate::Instance().cv.notify_all();
  }
  // Every request gets its reply, each stream's in the order sent.
  std::vector<std::uint32_t> replied;
  for (int i = 0; i < 4; ++i) {
    const Bytes reply = server.ReadFrame();
    if (reply.empty()) break;
    EXPECT_EQ(reply[4], 3);
    replied.push_back(static_cast<std::uint32_t>(IntAt(reply, 8)));
  }
  ASSERT_EQ(replied.size(), 4u) << ::testing::PrintToString(replied);
  const auto at = [&](std::uint32_t callId) {
    return std::find(replied.begin(), replied.end(), callId) - replied.begin();
  };
  EXPECT_LT(at(101), at(102));
  EXPECT_LT(at(103), at(104));
}

TEST_F(AsyncTest, AtTheBoundOfOutstandingCallsSendAsyncRefusesWithoutCallingBack) {
  ::setenv(settings::kMaxAsyncCalls, "3", 1);
  FakeServer fake("fake");
  ASSERT_TRUE(fake.Bound());
  auto handler = Connect("fake");
  RawPeer& server = fake.Accepted();
  ASSERT_TRUE(handler->IsConnected());
  Completions done(5);
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(handler->SendAsync(Request(0, kEcho, Int(i)), 0, done.For(i)));
  }
  EXPECT_FALSE(handler->SendAsync(Request(0, kEcho, Int(3)), 0, done.For(3)));
  // One reply frees one place.
  const Bytes header = server.ReadFrame();
  ASSERT_FALSE(header.empty());
  ASSERT_TRUE(server.Send(Cat(Header(0, 3, static_cast<std::uint32_t>(IntAt(header, 8))), {})));
  ASSERT_TRUE(Eventually([&] { return done.Ran() == 1; }));
  EXPECT_TRUE(handler->SendAsync(Request(0, kEcho, Int(4)), 0, done.For(4)));
  server.Shutdown();
  ASSERT_TRUE(Eventually([&] { return done.Ran() == 4; }));
  std::lock_guard lock(done.mutex);
  EXPECT_EQ(done.runs[3], 0);  // the refused call never ran
}

}  // namespace
}  // namespace vyr::testing::ipc
