// Peers that die or misbehave: a server killed during a call, a client killed while its callback
// is registered, garbage and broken frames, a server that never completes the handshake.
#include <gtest/gtest.h>
#if !defined(_WIN32)
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <atomic>
#include <cstring>
#include <filesystem>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "build_paths.h"
#include "raw_peer.h"
#include "runtime_fixture.h"

namespace paths = vyr::testing::paths;

namespace vyr::testing::ipc {
namespace {

using FaultsTest = RuntimeTest;


TEST_F(FaultsTest, AServerKilledDuringACallEndsTheCallAtOnce) {
  auto server = StartServer("svc");
  auto handler = Connect("svc");
  ASSERT_TRUE(handler->IsConnected());
  const auto death = DeathOf(handler);
  std::shared_ptr<ByteStream> reply = StreamOf({1});
  std::thread caller([&] { reply = handler->Send(Request(0, kHang), true); });
  ASSERT_EQ(server->ReadLine(), "H");  // the server is inside the call
  server->Kill();
  caller.join();
  EXPECT_EQ(reply, nullptr);
  EXPECT_TRUE(Ready(death));
  EXPECT_FALSE(handler->IsConnected());
  EXPECT_EQ(handler->Send(Request(0, kEcho, Text("late")), true), nullptr);
  bool ranAtOnce = false;
  handler->OnDisconnected([&] { ranAtOnce = true; });
  EXPECT_TRUE(ranAtOnce);
}

TEST_F(FaultsTest, AClientKilledWhileRegisteredIsSeenByTheService) {
  auto service = Publish("svc");
  const int stubsBefore = LiveStubs();
  ChildProcess client({paths::kTestPeer, "client", "svc"});
  ASSERT_EQ(client.ReadLine(), "R");
  std::shared_ptr<TestProxy> callback;
  {
    std::lock_guard lock(Kept::Instance().mutex);
    ASSERT_EQ(Kept::Instance().proxies.size(), 1u);
    callback = Kept::Instance().proxies[0];
  }
  EXPECT_EQ(Of(callback->Call(kEcho, Text("alive"))), Text("alive"));
  EXPECT_EQ(LiveStubs(), stubsBefore + 1);  // the connection's root stub

  const auto death = DeathOf(callback->Handler());
  client.Kill();
  EXPECT_EQ(callback->Call(kEcho, Text("gone")), nullptr);
  EXPECT_TRUE(Ready(death));
  EXPECT_FALSE(callback->Handler()->IsConnected());
  // The root stub of the lost connection is released.
  EXPECT_TRUE(Eventually([&] { return LiveStubs() == stubsBefore; }));
  // Dropping the dead client's callback does not hang: its release request ends at once.
  callback.reset();
  std::lock_guard lock(Kept::Instance().mutex);
  Kept::Instance().proxies.clear();
}

TEST_F(FaultsTest, ABrokenFrameClosesThatConnectionOnlyWithOneReport) {
  ::setenv(settings::kMaxFrameBytes, "4096", 1);
  auto service = Publish("svc");
  auto good = Connect("svc");
  ASSERT_TRUE(good->IsConnected());
  struct Case {
    const char* name;
    Bytes bytes;
    bool closeAfterwards;
  } const cases[] = {
      {"garbage", Text("GET / HTTP/1.1\r\nHost: x\r\n\r\n"), false},
      {"a bad kind", Header(0, 9, 1), false},
      {"reserved bytes", Header(0, 2, 1, 7), false},
      {"an oversized length", Header(0x7fffffff, 2, 1), false},
      {"a Hello from a client", Header(0, 1, 0), false},
      {"a reply to no call", Header(0, 3, 42), false},
      {"a truncated request", Cat(Header(100, 2, 1), Bytes(10)), true},
      {"a truncated header", Bytes{1, 0, 0}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingSink sink;
    auto peer = RawConnect("svc");
    ASSERT_TRUE(peer->Valid());
    // Once the service sent its Hello it reads: a pipe whose client is gone before is only
    // dropped, since the Hello cannot be written.
    ASSERT_EQ(peer->ReadFrame().size(), 16u);
    ASSERT_TRUE(peer->Send(c.bytes));
    if (c.closeAfterwards && !kCanHalfClose) {
      peer->Close();  // the end of the stream inside a frame is all that can be shown
    } else {
      if (c.closeAfterwards) peer->ShutdownWrite();
      EXPECT_TRUE(peer->ClosedByPeer());
    }
    EXPECT_TRUE(Eventually([&] { return sink.Reports().size() == 1; }));
    EXPECT_EQ(sink.Reports().at(0).component, "IPC2");
    EXPECT_EQ(Of(good->Send(Request(0, kEcho, Text("still")), true)), Text("still"));
  }
}


TEST_F(FaultsTest, AClientServesARequestThatComesInPiecesAndDropsAServerThatSendsGarbage) {
  FakeServer fake("fake");
  ASSERT_TRUE(fake.Bound());
  auto handler = Connect("fake");
  RawPeer& server = fake.Accepted();
  ASSERT_TRUE(handler->IsConnected());
  EXPECT_EQ(handler->GetModuleId("test"), 1);
  int key = 0;
  const int id = handler->GetOrCreateStub(&key, "Test", TestStub::Factory())->GetObjectId();

  // A request to our stub, in two pieces that arrive apart.
  const Bytes request = Of(Request(id, kEcho, Text("abc")));
  const Bytes frame = Cat(Header(static_cast<std::uint32_t>(request.size()), 2, 7), request);
  ASSERT_TRUE(server.Send(frame, 10));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the split is what is tested
  ASSERT_TRUE(server.Send(Bytes(frame.begin() + 10, frame.end())));
  EXPECT_EQ(server.ReadExactly(16), Header(3, 3, 7));
  EXPECT_EQ(server.ReadExactly(3), Text("abc"));

  RecordingSink sink;
  const auto death = DeathOf(handler);
  ASSERT_TRUE(server.Send(Header(0, 77, 1)));
  EXPECT_TRUE(Ready(death));
  EXPECT_FALSE(handler->IsConnected());
  EXPECT_EQ(sink.Reports().size(), 1u);
}

TEST_F(FaultsTest, RequestsQueuedForABlockedCallCountAgainstTheInFlightLimit) {
  // A peer that names one of our calls as the outer call of its requests is held to the limit
  // of requests in flight like any other: we stop reading instead of queueing without bound.
  ::setenv(settings::kMaxInFlight, "2", 1);
  FakeServer fake("fake");
  ASSERT_TRUE(fake.Bound());
  auto handler = Connect("fake");
  RawPeer& server = fake.Accepted();
  ASSERT_TRUE(handler->IsConnected());
  int key = 0;
  const int id = handler->GetOrCreateStub(&key, "Test", TestStub::Factory())->GetObjectId();
  std::shared_ptr<ByteStream> reply;
  std::thread caller([&] { reply = handler->Send(Request(0, kEcho, Text("outer")), true); });
  const Bytes call = server.ReadFrame();
  ASSERT_EQ(call.size(), 16u);
  const auto callId = static_cast<std::uint32_t>(IntAt(call, 8));

  // Requests made "while serving" that call; the first blocks the caller's thread at the gate.
  const int nested = 6;
  for (int i = 0; i < nested; ++i) {
    SendRequest(server, 100 + i, callId, Of(Request(id, kGateWait)));
  }
  SendRequest(server, 200, 0, Of(Request(id, kEcho, Text("later"))));
  ASSERT_TRUE(Eventually([] { return GateWaiters() == 1; }));
  // The limit is reached with requests still queued: the request behind them is not read.
  EXPECT_FALSE(server.Readable(std::chrono::milliseconds(200)));

  {
    std::lock_guard lock(Gate::Instance().mutex);
    Gate::Instance().open = true;
    Gate::Instance().cv.notify_all();
  }
  // Every request is answered once there is room again.
  std::set<std::uint32_t> answered;
  while (answered.size() < nested + 1) {
    const Bytes header = server.ReadFrame();
    ASSERT_EQ(header.size(), 16u);
    ASSERT_EQ(header[4], 3);  // a reply
    answered.insert(static_cast<std::uint32_t>(IntAt(header, 8)));
  }
  EXPECT_EQ(answered.count(200), 1u);
  ASSERT_TRUE(server.Send(Cat(Header(5, 3, callId), Text("outer"))));
  caller.join();
  EXPECT_EQ(Of(reply), Text("outer"));
}


TEST_F(FaultsTest, ARequestQueuedForACallRunsAlsoWhenTheCallsReplyCameFirst) {
  // A request without reply that the peer made while serving our call, followed by the reply
  // of that call, was dropped when the reply was read before the caller took the request.
  FakeServer fake("fake");
  ASSERT_TRUE(fake.Bound());
  auto handler = Connect("fake");
  RawPeer& server = fake.Accepted();
  ASSERT_TRUE(handler->IsConnected());
  int key = 0;
  const int id = handler->GetOrCreateStub(&key, "Test", TestStub::Factory())->GetObjectId();
  std::shared_ptr<ByteStream> reply;
  std::thread caller([&] { reply = handler->Send(Request(0, kEcho, Text("outer")), true); });
  const Bytes call = server.ReadFrame();
  ASSERT_EQ(call.size(), 16u);
  const auto callId = static_cast<std::uint32_t>(IntAt(call, 8));

  // The caller's thread serves a first request and waits at the gate in it.
  SendRequest(server, 100, callId, Of(Request(id, kGateWait)));
  ASSERT_TRUE(Eventually([] { return GateWaiters() == 1; }));
  // Meanwhile: a request without reply for the caller, the call's reply, and a request of no
  // call, whose reply tells that what came before it was read.
  SendRequest(server, 0, callId, Of(Request(id, kKeep, Int(5))));
  ASSERT_TRUE(server.Send(Cat(Header(5, 3, callId), Text("outer"))));
  SendRequest(server, 300, 0, Of(Request(id, kEcho, Text("after"))));
  const Bytes after = server.ReadFrame();
  ASSERT_EQ(after.size(), 16u);
  EXPECT_EQ(IntAt(after, 8), 300);

  {
    std::lock_guard lock(Gate::Instance().mutex);
    Gate::Instance().open = true;
    Gate::Instance().cv.notify_all();
  }
  const Bytes first = server.ReadFrame();
  ASSERT_EQ(first.size(), 16u);
  EXPECT_EQ(IntAt(first, 8), 100);
  caller.join();
  EXPECT_EQ(Of(reply), Text("outer"));
  std::lock_guard lock(Kept::Instance().mutex);
  EXPECT_EQ(Kept::Instance().proxies.size(), 1u);  // the request without reply was served
}

TEST_F(FaultsTest, TheCallTimeoutAlsoBoundsWritingToAPeerThatDoesNotRead) {
  // A request larger than the socket's buffer, to a peer that reads nothing, once blocked its
  // caller in the write for good, whatever the call timeout. Now the rest of it waits in the
  // connection's queue; the call ends at its timeout, and the queue, at its bound, closes the
  // connection at the stall timeout.
  ::setenv(settings::kCallTimeoutMs, "200", 1);
  ::setenv(settings::kWriteStallTimeoutMs, "300", 1);
  FakeServer fake("fake");
  ASSERT_TRUE(fake.Bound());
  auto handler = Connect("fake");
  RawPeer& server = fake.Accepted();
  ASSERT_TRUE(handler->IsConnected());
  RecordingSink sink;
  const Bytes big(8u << 20, 7);
  auto call = std::async(std::launch::async,
                         [&] { return handler->Send(Request(0, kEcho, big), true); });
  const bool ended = call.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  EXPECT_TRUE(ended);
  EXPECT_TRUE(Eventually([&] { return !handler->IsConnected(); }));
  server.Shutdown();  // lets a failing run end
  EXPECT_EQ(call.get(), nullptr);
  ASSERT_TRUE(Eventually([&] { return sink.Reports().size() == 2; }));
  EXPECT_NE(sink.Reports()[0].text.find("no reply within 200 ms"), std::string::npos);
  EXPECT_NE(sink.Reports()[1].text.find("VYR_IPC_WRITE_STALL_TIMEOUT_MS"), std::string::npos);
}

// Runs `f` on a thread of its own; gives its future, and lets the test unblock it on failure.
template <class F>
std::future<void> Start(F f) {
  return std::async(std::launch::async, std::move(f));
}

bool Within10s(std::future<void>& f) {
  return f.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
}

TEST_F(FaultsTest, NestedCallsOfManyCallersReturnWhateverTheInFlightLimit) {
  // The in-flight limit counted the waiting outer requests and then refused to read the
  // replies they waited for: 64 callers whose service calls them back hung with the default
  // limit, one caller with a limit of 1.
  struct Case {
    const char* limit;  // null: the default
    int callers;
  } const cases[] = {{nullptr, 64}, {"1", 1}, {"2", 16}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit == nullptr ? "default" : c.limit);
    if (c.limit != nullptr) {
      ::setenv(settings::kMaxInFlight, c.limit, 1);
    } else {
      ::unsetenv(settings::kMaxInFlight);
    }
    auto server = StartServer("svc");  // inherits the limit
    auto handler = Connect("svc");
    ASSERT_TRUE(handler->IsConnected());
    int key = 0;
    std::vector<std::future<void>> callers;
    std::atomic<int> right{0};
    for (int i = 0; i < c.callers; ++i) {
      callers.push_back(Start([&, i] {
        const Bytes text = Text("call " + std::to_string(i));
        for (int round = 0; round < 20; ++round) {
          // One reference to our object for each call, as the marshallers count it: the
          // service's proxy releases it.
          const int id =
              handler->GetOrCreateStub(&key, "Test", TestStub::Factory())->GetObjectId();
          if (Of(handler->Send(Request(0, kCallBack, Cat(Int(id), text)), true)) != text) return;
        }
        ++right;
      }));
    }
    bool all = true;
    for (auto& f : callers) all = Within10s(f) && all;
    EXPECT_TRUE(all);
    if (!all) server->Kill();  // ends the calls that hang
    for (auto& f : callers) f.wait();
    EXPECT_EQ(right.load(), c.callers);
  }
}

// True when `good` gets its echo back within a second (a well-behaved client beside a hostile
// peer).
bool AnsweredWithinASecond(ConnectionHandler& good) {
  const auto start = std::chrono::steady_clock::now();
  const bool right = Of(good.Send(Request(0, kEcho, Text("still")), true)) == Text("still");
  return right && std::chrono::steady_clock::now() - start < std::chrono::seconds(1);
}

// A client of `name` whose calls end after 5 s at most, whatever the service does.
std::shared_ptr<ConnectionHandler> WellBehavedClient(Connector& client, const std::string& name) {
  ::setenv(settings::kCallTimeoutMs, "5000", 1);
  auto handler = client.ConnectImpl(name, "", {"test"});
  ::unsetenv(settings::kCallTimeoutMs);
  return handler;
}

void OpenGate() {
  std::lock_guard lock(Gate::Instance().mutex);
  Gate::Instance().open = true;
  Gate::Instance().cv.notify_all();
}

TEST_F(FaultsTest, ACallerWaitingForItsReplyTakesNoMoreRequestsThanTheLimitAndTheBytesAllow) {
  // While a call waited for its reply, its thread read the peer's other requests and gave each
  // to the pool, without the in-flight limit, and an empty request was charged to no byte
  // bound: a peer that left one call unanswered could queue requests without end.
  ::setenv(settings::kMaxInFlight, "4", 1);
  ::setenv(settings::kMaxConnectionBytes, "65536", 1);
  MostGateWaiters() = 0;
  auto service = Publish("svc");
  auto good = WellBehavedClient(*client_, "svc");
  ASSERT_TRUE(AnsweredWithinASecond(*good));
  FakeServer fake("fake");
  ASSERT_TRUE(fake.Bound());
  auto handler = Connect("fake");
  RawPeer& server = fake.Accepted();
  ASSERT_TRUE(handler->IsConnected());
  int key = 0;
  const int id = handler->GetOrCreateStub(&key, "Test", TestStub::Factory())->GetObjectId();
  std::shared_ptr<ByteStream> reply = StreamOf({1});
  std::thread caller([&] { reply = handler->Send(Request(0, kEcho, Text("outer")), true); });
  const Bytes call = server.ReadFrame();
  ASSERT_EQ(call.size(), 16u);

  // Requests of no call of ours: some that block at the gate, then empty ones without end.
  const Bytes gate = Of(Request(id, kGateWait));
  Bytes flood;
  for (std::uint32_t i = 0; i < 6; ++i) {
    flood = Cat(flood, Cat(Header(static_cast<std::uint32_t>(gate.size()), 2, 100 + i), gate));
  }
  for (std::uint32_t i = 0; i < 100000; ++i) {
    const Bytes empty = Header(0, 2, 1000 + i);
    flood.insert(flood.end(), empty.begin(), empty.end());
  }
  auto sending = std::async(std::launch::async, [&] { return server.Send(flood); });
  EXPECT_TRUE(Eventually([] { return GateWaiters() >= 4; }));
  // The rest waits without a thread, until the connection's bytes are taken: then the caller
  // reads no more, and most of the flood stays with its sender.
  EXPECT_EQ(sending.wait_for(std::chrono::milliseconds(500)), std::future_status::timeout);
  EXPECT_EQ(MostGateWaiters(), 4);
  EXPECT_TRUE(AnsweredWithinASecond(*good));
  server.Shutdown();
  OpenGate();  // the connection, paused, sees its peer gone once it reads again
  caller.join();
  sending.wait();
  EXPECT_EQ(reply, nullptr);
}

TEST_F(FaultsTest, RequestsBeingServedCountAgainstTheBytesOfTheirConnection) {
  // A request was charged to the byte bounds only until its stub began: a peer could have as
  // many large requests in service as the in-flight limit and the threads allowed.
  ::setenv(settings::kMaxConnectionBytes, "65536", 1);
  MostGateWaiters() = 0;
  auto service = Publish("svc");
  auto good = WellBehavedClient(*client_, "svc");
  ASSERT_TRUE(AnsweredWithinASecond(*good));
  auto peer = RawConnect("svc");
  ASSERT_TRUE(peer->Valid());
  ASSERT_EQ(peer->ReadFrame().size(), 16u);  // the Hello
  const Bytes request = Cat(Of(Request(0, kGateWait)), Bytes(20000, 1));
  constexpr int kRequests = 16;
  Bytes all;
  for (int i = 0; i < kRequests; ++i) {
    all = Cat(all, Cat(Header(static_cast<std::uint32_t>(request.size()), 2, 1 + i), request));
  }
  std::thread sending([&] { peer->Send(all); });
  ASSERT_TRUE(Eventually([] { return GateWaiters() > 0; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // As many as the connection's bytes hold, with the frames' cost: three.
  EXPECT_EQ(MostGateWaiters(), 3);
  EXPECT_TRUE(AnsweredWithinASecond(*good));
  OpenGate();
  int replies = 0;
  while (replies < kRequests && peer->ReadFrame().size() == 16u) ++replies;
  EXPECT_EQ(replies, kRequests);
  sending.join();
}

TEST_F(FaultsTest, NestedCallsBeyondTheBlockedThreadBoundGetAnErrorReplyAndOthersAreServed) {
  // Requests that called their peer back, which never answered, held a pool thread each up to
  // both thread bounds, and the requests beyond them waited for good: nobody else was served
  // until those peers left.
  auto service = Publish("svc");
  auto good = WellBehavedClient(*client_, "svc");
  ASSERT_TRUE(AnsweredWithinASecond(*good));
  const int before = ThreadCount();
  constexpr int kPeers = 5;
  constexpr int kEach = 64;  // the in-flight limit of a connection
  constexpr int kThreads = 32, kBlocked = 256;  // the pool's bounds
  const Bytes callBack = Of(Request(0, kCallBack, Cat(Int(1), Text("x"))));
  std::vector<std::unique_ptr<RawPeer>> peers;
  for (int p = 0; p < kPeers; ++p) {
    peers.push_back(RawConnect("svc"));
    ASSERT_TRUE(peers.back()->Valid());
    ASSERT_EQ(peers.back()->ReadFrame().size(), 16u);  // the Hello
    Bytes all;
    for (int i = 0; i < kEach; ++i) {
      all = Cat(all, Cat(Header(static_cast<std::uint32_t>(callBack.size()), 2, 1 + i), callBack));
    }
    ASSERT_TRUE(peers.back()->Send(all));
  }
  // Each request calls its peer back (never answered), or is answered with an error at once.
  int callbacks = 0;
  int errors = 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (callbacks + errors < kPeers * kEach && std::chrono::steady_clock::now() < end) {
    for (auto& peer : peers) {
      while (peer->Readable(std::chrono::milliseconds(0))) {
        const Bytes header = peer->ReadExactly(16);
        if (header.size() != 16u) break;
        const Bytes payload = peer->ReadExactly(static_cast<std::size_t>(IntAt(header)));
        // A callback is an echo; a request may also be the release of a proxy to our object.
        callbacks += header[4] == 2 && payload.size() >= 9 && IntAt(payload, 5) == kEcho;
        errors += header[4] == 4;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(callbacks, kBlocked);
  EXPECT_EQ(errors, kPeers * kEach - kBlocked);
  EXPECT_LE(ThreadCount(), before + kThreads + kBlocked);
  EXPECT_TRUE(AnsweredWithinASecond(*good));
  peers.clear();
  EXPECT_TRUE(Eventually([&] { return ThreadCount() <= before + kThreads; }));
}

#if !defined(_WIN32)
extern "C" void IgnoreSignal(int) {}
#endif

TEST_F(FaultsTest, ACallTimeoutHoldsInsideAFrameAndUnderSignals) {
  // The call timeout applied only between frames, and a poll interrupted by a signal fell
  // into a read without deadline: a peer that sent part of a reply held its caller for good.
  // (Windows has no signals that interrupt a wait: there the frame is what is shown.)
  ::setenv(settings::kCallTimeoutMs, "300", 1);
#if !defined(_WIN32)
  struct sigaction action {};
  action.sa_handler = IgnoreSignal;  // no SA_RESTART: every wait is interrupted
  struct sigaction previous {};
  ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);
#endif
  FakeServer fake("fake");
  ASSERT_TRUE(fake.Bound());
  auto handler = Connect("fake");
  RawPeer& server = fake.Accepted();
  ASSERT_TRUE(handler->IsConnected());

  struct Case {
    const char* name;
    std::size_t sent;  // bytes of the 16-byte header and 10-byte payload sent before stalling
  } const cases[] = {{"inside the header", 7}, {"inside the payload", 20}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingSink sink;
#if !defined(_WIN32)
    std::atomic<pthread_t> callerThread{};
#endif
    std::atomic<bool> returned{false};
    std::shared_ptr<ByteStream> reply = StreamOf({1});
    auto caller = Start([&] {
#if !defined(_WIN32)
      callerThread = ::pthread_self();
#endif
      reply = handler->Send(Request(0, kEcho, Text("x")), true);
      returned = true;
    });
    const Bytes call = server.ReadFrame();
    ASSERT_EQ(call.size(), 16u);
    const auto callId = static_cast<std::uint32_t>(IntAt(call, 8));
    const Bytes late = Cat(Header(10, 3, callId), Text("0123456789"));
    ASSERT_TRUE(server.Send(late, c.sent));
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!returned && std::chrono::steady_clock::now() < until) {
#if !defined(_WIN32)
      ::pthread_kill(callerThread, SIGUSR1);
#endif
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!returned) server.Shutdown();  // ends the hang of a failing run
    caller.wait();
    EXPECT_TRUE(returned.load());
    EXPECT_EQ(reply, nullptr);
    // One report about this connection, the timeout's. Reports of other connections (the late
    // end of an earlier test's peers) are not this test's business.
    std::vector<std::string> ours;
    for (const auto& report : sink.Reports()) {
      if (report.text.find("service \"fake\"") != std::string::npos) ours.push_back(report.text);
    }
    ASSERT_EQ(ours.size(), 1u) << ::testing::PrintToString(ours);
    EXPECT_NE(ours[0].find("had no reply within 300 ms"), std::string::npos) << ours[0];
    // The rest of the late reply comes: it is discarded, and the connection serves on.
    ASSERT_TRUE(server.Send(Bytes(late.begin() + static_cast<std::ptrdiff_t>(c.sent), late.end())));
    auto next = Start([&] { reply = handler->Send(Request(0, kEcho, Text("y")), true); });
    const Bytes second = server.ReadFrame();
    ASSERT_EQ(second.size(), 16u);
    ASSERT_TRUE(
        server.Send(Cat(Header(1, 3, static_cast<std::uint32_t>(IntAt(second, 8))), Text("y"))));
    ASSERT_TRUE(Within10s(next));
    EXPECT_EQ(Of(reply), Text("y"));
    EXPECT_TRUE(handler->IsConnected());
  }
#if !defined(_WIN32)
  ::sigaction(SIGUSR1, &previous, nullptr);
#endif
}

TEST_F(FaultsTest, StalledFramesHoldNoThreadAndEndAtTheFrameTimeoutWithOneReportEach) {
  // A peer that began a frame and stopped held a thread and the frame's buffer for good.
  ::setenv(settings::kFrameTimeoutMs, "500", 1);
  auto service = Publish("svc");
  auto good = Connect("svc");
  ASSERT_EQ(Of(good->Send(Request(0, kEcho, Text("warm")), true)), Text("warm"));
  const int before = ThreadCount();
  RecordingSink sink;
  struct Case {
    const char* name;
    Bytes bytes;
  } const cases[] = {
      {"a part of a header", Bytes{20, 0, 0}},
      {"a header alone", Header(100, 2, 1)},
      {"a part of a payload", Cat(Header(100, 2, 1), Bytes(40))},
      {"a part of a large payload", Cat(Header(8u << 20, 2, 1), Bytes(70000))},
  };
  constexpr int kEach = 10;
  std::vector<std::unique_ptr<RawPeer>> stalled;
  for (const auto& c : cases) {
    for (int i = 0; i < kEach; ++i) {
      stalled.push_back(RawConnect("svc"));
      ASSERT_TRUE(stalled.back()->Valid());
      ASSERT_TRUE(stalled.back()->Send(c.bytes));
    }
  }
  // Meanwhile the service serves, and the stalled connections cost it no thread each: the pool
  // may have started some workers to read their first bytes (more on a loaded machine), never
  // one for each.
  EXPECT_EQ(Of(good->Send(Request(0, kEcho, Text("still")), true)), Text("still"));
  EXPECT_LT(ThreadCount(), before + static_cast<int>(stalled.size()) / 2);
  for (const auto& peer : stalled) EXPECT_TRUE(peer->ClosedByPeer());
  EXPECT_TRUE(Eventually([&] { return sink.Reports().size() >= stalled.size(); }));
  EXPECT_EQ(sink.Reports().size(), stalled.size());
  for (const auto& report : sink.Reports()) {
    EXPECT_NE(report.text.find("frame timeout"), std::string::npos) << report.text;
  }
  EXPECT_EQ(Of(good->Send(Request(0, kEcho, Text("after")), true)), Text("after"));
}

TEST_F(FaultsTest, IdleConnectionsCostTheServiceNoThread) {
  // Every connection kept a reader thread blocked in read, and more while requests ran.
  auto service = Publish("svc");
  auto first = Connect("svc");
  ASSERT_EQ(Of(first->Send(Request(0, kEcho, Text("warm")), true)), Text("warm"));
  const int before = ThreadCount();
  std::vector<std::shared_ptr<ConnectionHandler>> idle;
  for (int i = 0; i < 200; ++i) {
    idle.push_back(Connect("svc"));
    ASSERT_TRUE(idle.back()->IsConnected());
  }
  // Each served one call; both ends of all of them are in this process.
  for (auto& h : idle) ASSERT_EQ(Of(h->Send(Request(0, kEcho, Text("a")), true)), Text("a"));
  EXPECT_LT(ThreadCount(), before + 8);
}

TEST_F(FaultsTest, AFrameOverTheBytesOfAConnectionClosesItWithOneReport) {
  // A frame's announced length was allocated when its header came, whatever a connection
  // already held.
  ::setenv(settings::kMaxConnectionBytes, "65536", 1);
  auto service = Publish("svc");
  auto good = Connect("svc");
  ASSERT_TRUE(good->IsConnected());
  RecordingSink sink;
  auto peer = RawConnect("svc");
  ASSERT_TRUE(peer->Valid());
  ASSERT_TRUE(peer->Send(Header(100000, 2, 1)));
  EXPECT_TRUE(peer->ClosedByPeer());
  EXPECT_TRUE(Eventually([&] { return sink.Reports().size() == 1; }));
  // A frame within the bound passes.
  EXPECT_EQ(Of(good->Send(Request(0, kEcho, Bytes(60000, 7)), true)), Bytes(60000, 7));
}

TEST_F(FaultsTest, NeitherAReleaseNorAWithdrawalWaitsForAStoppedPeer) {
  // A proxy's release waited for good for the reply of a peer that was stopped (SIGSTOP), so a
  // service told to end, or a program leaving, hung behind it.
  ::setenv(settings::kReleaseTimeoutMs, "300", 1);
  auto service = Publish("svc");
  ChildProcess client({paths::kTestPeer, "client", "svc"});
  ASSERT_EQ(client.ReadLine(), "R");
  std::shared_ptr<TestProxy> callback;
  {
    std::lock_guard lock(Kept::Instance().mutex);
    ASSERT_EQ(Kept::Instance().proxies.size(), 1u);
    callback = Kept::Instance().proxies[0];
    Kept::Instance().proxies.clear();
  }
  const std::shared_ptr<ConnectionHandler> handler = callback->Handler();
  const int objectId = callback->GetObjectId();
  ASSERT_TRUE(client.Stop());
  RecordingSink sink;

  auto dropping = Start([&] { callback.reset(); });
  const bool released = Within10s(dropping);
  EXPECT_TRUE(released);
  // The release that had no reply, at the release timeout: dropping the proxy did not wait.
  EXPECT_TRUE(Eventually([&] { return sink.Reports().size() == 1u; }));

  // A call in flight to the stopped peer ends when the service is withdrawn.
  std::shared_ptr<ByteStream> reply = StreamOf({1});
  auto calling = Start([&] { reply = handler->Send(Request(objectId, kEcho, Text("x")), true); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto withdrawing = Start([&] { service->UnregisterServerImpl(); });
  const bool withdrawn = Within10s(withdrawing);
  const bool ended = Within10s(calling);
  EXPECT_TRUE(withdrawn);
  EXPECT_TRUE(ended);
  client.Continue();  // lets a failing run end
  dropping.wait();
  withdrawing.wait();
  calling.wait();
  EXPECT_EQ(reply, nullptr);
  EXPECT_FALSE(handler->IsConnected());
}

TEST_F(FaultsTest, AServerThatNeverCompletesTheHandshakeFailsTheConnectAfterTheTimeout) {
  ::setenv(settings::kConnectTimeoutMs, "200", 1);
  RawListener mute("mute");
  ASSERT_TRUE(mute.Ok());
  RecordingSink sink;
  auto handler = Connect("mute");
  EXPECT_FALSE(handler->IsConnected());
  ASSERT_EQ(sink.Reports().size(), 1u);
  EXPECT_NE(sink.Reports()[0].text.find("busy"), std::string::npos);
  EXPECT_NE(sink.Reports()[0].text.find(AddressOf("mute")), std::string::npos);
}

// Another user's process: root and fork on POSIX. Under Wine every process runs as one user;
// on Windows a process of a second account shows it (see the README).
#if defined(_WIN32)
TEST_F(FaultsTest, ARefusedPeerIsClosedBeforeAnyOfItsRequestsIsServed) {
  GTEST_SKIP() << "needs a process of another user: under Wine every process has one SID";
}

TEST_F(FaultsTest, AnAllowedUserSettingWidensThePeerCheck) {
  GTEST_SKIP() << "needs a process of another user: under Wine every process has one SID";
}
#else
// The forked child of these tests makes system calls only (no allocation, no lock): a socket
// connected to `address` as nobody, or an exit code that says what failed.
int ConnectAsNobody(const sockaddr_un& address) {
  if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) ::_exit(4);
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

sockaddr_un AddressOfSocket(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  return address;
}

TEST_F(FaultsTest, ARefusedPeerIsClosedBeforeAnyOfItsRequestsIsServed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  ASSERT_EQ(::chmod(dir_.c_str(), 0711), 0);  // others may pass, not write
  auto service = Publish("svc");
  ASSERT_EQ(::chmod((dir_ + "/svc").c_str(), 0666), 0);
  RecordingSink sink;
  const Bytes request = Of(Request(0, kGateOpen));
  const Bytes frame = Cat(Header(static_cast<std::uint32_t>(request.size()), 2, 1), request);
  const sockaddr_un address = AddressOfSocket(dir_ + "/svc");
  const pid_t child = ::fork();
  if (child == 0) {
    // Sends a gate-opening request, and tells whether the server closed without a reply.
    const int fd = ConnectAsNobody(address);
    (void)::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
    std::uint8_t buffer[256];
    ssize_t n;
    while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) {
    }
    ::_exit(n == 0 || errno == ECONNRESET ? 0 : 5);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_EQ(sink.Reports().size(), 1u);
  EXPECT_NE(sink.Reports()[0].text.find("refused"), std::string::npos);
  std::lock_guard lock(Gate::Instance().mutex);
  EXPECT_FALSE(Gate::Instance().open);
}

TEST_F(FaultsTest, AnAllowedUserSettingWidensThePeerCheck) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  ::setenv(settings::kAllowUids, "65534", 1);
  ASSERT_EQ(::chmod(dir_.c_str(), 0711), 0);
  auto service = Publish("svc");
  ASSERT_EQ(::chmod((dir_ + "/svc").c_str(), 0666), 0);
  const sockaddr_un address = AddressOfSocket(dir_ + "/svc");
  const pid_t child = ::fork();
  if (child == 0) {
    const int fd = ConnectAsNobody(address);
    std::uint8_t header[16];
    ::_exit(::recv(fd, header, sizeof header, MSG_WAITALL) == 16 && header[4] == 1 ? 0 : 5);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);  // it got the Hello
}
#endif

}  // namespace
}  // namespace vyr::testing::ipc
