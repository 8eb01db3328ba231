// The proxies against a recording fake connection: request bytes and sizes, replies, the
// release request and the lost connection.
#include <gtest/gtest.h>

#include <stdexcept>

#include "recording_sink.h"
#include "test_objects.h"
#include "vyr/iface/zorvane/interfacebrokers.h"
#include "vyr/iface/zorvane/recordmarshallers.h"
#include "vyr/iface/zorvane/zorvaneproxy.h"
#include "vyr/proglibs/ipc2/errors.h"
#include "vyr/proglibs/ipc2/marshallers.h"

namespace vyr::testing {
namespace {

namespace ipc2 = vyr::proglibs::ipc2;
using Strings = std::vector<std::string>;

// The two literals join into one text, which is compared as a whole with the report's format
// string, so a changed space or quote in the proxy's message fails the test.
constexpr const char* kLostReport =
    "The connection was lost unexpectedly during method call but "
    "'Zorvane.getNextControllerError' has a return value or out params!";

// Both ends of a connection as separate fakes. Zorvane proxies live on the client end and
// MonitorClient proxies on the server end, because each interface has its home on the opposite
// side. A test reads the traffic of the end its proxy was made on.
class Proxies : public ::testing::Test {
 protected:
  // Runs after the locals of the test body are gone, so proxies made there have already sent their
  // release requests. Some tests have disconnected an end before; a second Disconnect has to be
  // harmless.
  void TearDown() override {
    client->Disconnect();
    server->Disconnect();
  }

  // Asks the broker directly and not the connection's proxy table, so Events holds no lookup entry
  // and starts with the first request. The broker returns an IProxy; the cast shares its
  // ownership.
  std::shared_ptr<zv::ZorvaneProxy> MakeZorvaneProxy(int id) {
    return std::dynamic_pointer_cast<zv::ZorvaneProxy>(
        brokers->zorvaneBroker->makeZorvaneProxy(id, client, brokers));
  }
  std::shared_ptr<zv::MonitorClientProxy> MakeMonitorClientProxy(int id) {
    return std::dynamic_pointer_cast<zv::MonitorClientProxy>(
        brokers->zorvaneBroker->makeMonitorClientProxy(id, server, brokers));
  }
  // Every stream handed out was filled to exactly its allocated size.
  static void ExpectExactSizes(const FakeConnection& connection) {
    // Capacity is what the caller asked of Allocate and Size is what it wrote. A difference means
    // that a SizeOf and its Encode disagree about the same value.
    for (const auto& stream : connection.Allocated()) {
      EXPECT_EQ(stream->Size(), stream->Capacity());
    }
  }
  // A reply to getNextControllerError.
  Bytes ErrorReply(bool result, const zv::LogMessage& message) {
    // A reply has no header: one byte for the result, then the message. The stub writes the same
    // layout.
    auto reply = std::make_shared<ipc2::ByteStream>(ipc2::BoolMarshaller::SizeOf(result) +
                                                    zv::LogMessageMarshaller::SizeOf(message));
    ipc2::BoolMarshaller::Encode(reply, result, client);
    zv::LogMessageMarshaller::Encode(reply, message, client, brokers);
    return BytesOf(*reply);
  }

  // Declared first and therefore destroyed last, after both connections.
  RecordingSink sink;
  std::shared_ptr<zv::InterfaceBrokers> brokers = zv::MakeInterfaceBrokers();
  // The 3 is the module id. It returns as the fifth byte of each request header, as in 7 0 0 0 3 4
  // 0 0 0.
  std::shared_ptr<FakeConnection> client = FakeConnection::Make(false, 3);
  std::shared_ptr<FakeConnection> server = FakeConnection::Make(true, 3);
};

// The nine bytes are the object id 7 in four bytes, low byte first, the module id 3 in one, and
// the method id 4 in four. A method without a result still has to give its reply back, hence the
// Free.
TEST_F(Proxies, SignalServerSendsTheHeaderAloneAndGivesTheReplyBack) {
  auto proxy = MakeZorvaneProxy(7);
  proxy->signalServer();
  EXPECT_EQ(client->Sent(), std::vector<Bytes>{Bytes({7, 0, 0, 0, 3, 4, 0, 0, 0})});
  EXPECT_EQ(client->Events(), (Strings{"Allocate 9", "Send", "Free"}));
  ExpectExactSizes(*client);
}

// The client end is home to MonitorClient, so writing a local callback registers a stub for it,
// and the id of that stub travels in place of the object.
TEST_F(Proxies, RegisterMonitorClientWritesTheCallbackStubIdAndTheText) {
  auto proxy = MakeZorvaneProxy(7);
  auto callback = std::make_shared<RecordingClient>();
  proxy->registerMonitorClient(callback, "monitor-1");
  proxy->registerMonitorClient(nullptr, "");
  const auto sent = client->Sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0], Concat({Header(7, 3, 2), Le32(1), Le32(9), Bytes{'m', 'o', 'n', 'i', 't',
                                                                       'o', 'r', '-', '1'}}));
  // No stub serves an empty callback; the peer reads the id as an empty reference.
  EXPECT_EQ(sent[1], Concat({Header(7, 3, 2), Le32(-1), Le32(0)}));
  // Header 9 and reference 4 make 13, then the text's length 4 and its 9 characters: 26 bytes. The
  // second call has an empty text and needs 17.
  EXPECT_EQ(client->AllocatedSizes(), (std::vector<int>{13 + 4 + 9, 13 + 4}));
  // Two calls but one stub, since the empty callback must not register one.
  EXPECT_EQ(client->StubsMade(), 1);
  ExpectExactSizes(*client);
}

// The expected body comes from the same marshaller, so this pins the header, the method id 6 and
// the position of the message, but not the message's own byte form.
TEST_F(Proxies, DeliverLogMessageWritesTheMessageAfterTheHeader) {
  auto proxy = MakeMonitorClientProxy(7);
  const auto message = FullMessage();
  proxy->deliverLogMessage(message);
  auto expected =
      std::make_shared<ipc2::ByteStream>(zv::LogMessageMarshaller::SizeOf(message));
  zv::LogMessageMarshaller::Encode(expected, message, server, brokers);
  EXPECT_EQ(server->Sent(), std::vector<Bytes>{Concat({Header(7, 3, 6), BytesOf(*expected)})});
  EXPECT_EQ(server->AllocatedSizes()[0], 9 + zv::LogMessageMarshaller::SizeOf(message));
  ExpectExactSizes(*server);
}

// The message is an out parameter: its old content does not travel, so the request is the nine
// header bytes alone. The result flag does not decide whether it is overwritten; a false answer
// replaces it as well.
TEST_F(Proxies, GetNextControllerErrorReplacesTheMessageWhateverTheAnswer) {
  const struct {
    const char* name;
    bool result;
    zv::LogMessage answer;
  } cases[] = {{"true with an entry", true, FullMessage()},
               {"false with a default entry", false, zv::LogMessage()}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The proxy of the previous round sent its release request when it went out of scope. Without
    // clearing, those records would come before this round's call.
    client->ClearRecords();
    auto proxy = MakeZorvaneProxy(7);
    client->ScriptReply(ErrorReply(c.result, c.answer));
    zv::LogMessage message = MinimalMessage();
    EXPECT_EQ(proxy->getNextControllerError(message), c.result);
    EXPECT_EQ(message, c.answer);
    EXPECT_EQ(client->Sent().at(0), Header(7, 3, 3));
    EXPECT_EQ(client->Events(), (Strings{"Allocate 9", "Send", "Free"}));
  }
  EXPECT_TRUE(sink.Reports().empty());
}

// Pins the order of the reply's last steps: the caller's message was replaced only after the
// reply had been given back, so a Free that throws left the caller with the old message.
TEST_F(Proxies, GetNextControllerErrorReplacesTheMessageBeforeGivingTheReplyBack) {
  // A connection that notes, when the reply comes back, what the caller's message holds.
  class WatchingConnection : public FakeConnection {
   public:
    using FakeConnection::FakeConnection;
    std::function<void()> onFree;
    // The hook runs ahead of the base class, so it sees the caller's message as it was when the
    // proxy handed the reply over.
    void Free(StreamPtr stream) override {
      if (onFree) onFree();
      FakeConnection::Free(std::move(stream));
    }
  };
  const auto watching = std::make_shared<WatchingConnection>(false, 3);
  auto proxy = std::dynamic_pointer_cast<zv::ZorvaneProxy>(
      brokers->zorvaneBroker->makeZorvaneProxy(7, watching, brokers));
  watching->ScriptReply(ErrorReply(true, FullMessage()));
  zv::LogMessage message = MinimalMessage();
  bool replacedAtFree = false;
  watching->onFree = [&] { replacedAtFree = message == FullMessage(); };
  EXPECT_TRUE(proxy->getNextControllerError(message));
  EXPECT_TRUE(replacedAtFree);
  EXPECT_EQ(message, FullMessage());
  // The proxy is declared before the message and so is destroyed after it. Its release gives a
  // reply back through Free, and a hook still set would then read a message that no longer exists.
  watching->onFree = nullptr;
}

// A lost connection shows as an empty reply, which is still given back. The false returned here
// looks the same as an answer of false from the service; the report is what tells the two apart.
TEST_F(Proxies, GetNextControllerErrorOnALostConnectionReportsAndLeavesTheMessage) {
  auto proxy = MakeZorvaneProxy(7);
  client->ScriptLostConnection();
  zv::LogMessage message = FullMessage();
  EXPECT_FALSE(proxy->getNextControllerError(message));
  EXPECT_EQ(message, FullMessage());
  EXPECT_EQ(client->Events(), (Strings{"Allocate 9", "Send", "Free empty"}));
  const auto reports = sink.Reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].format, kLostReport);
  EXPECT_EQ(reports[0].function, "vyr::iface::zorvane::ZorvaneProxy::getNextControllerError");
  EXPECT_EQ(reports[0].component, "ZORVANE");
  EXPECT_EQ(reports[0].severity, 1);
  EXPECT_EQ(reports[0].code, 11504);
}

TEST_F(Proxies, ReplyThatEndsEarlyIsStillGivenBack) {
  auto proxy = MakeZorvaneProxy(7);
  Bytes reply = ErrorReply(true, FullMessage());
  // The full message ends with the job's last text, LEF. Without its final byte the text announces
  // three characters and holds two, so decoding fails at the very end, after the other fields were
  // read.
  reply.resize(reply.size() - 1);
  client->ScriptReply(reply);
  zv::LogMessage message = MinimalMessage();
  EXPECT_THROW(proxy->getNextControllerError(message), ipc2::DecodeError);
  // The caller's message is unchanged although nearly the whole reply could be decoded, so a
  // partly read message must not reach it.
  EXPECT_EQ(message, MinimalMessage());
  EXPECT_EQ(client->Events(), (Strings{"Allocate 9", "Send", "Free"}));
}

// These methods have no result that could be wrong, so a lost connection is silent here, unlike in
// getNextControllerError.
TEST_F(Proxies, CallsOnALostConnectionReturnNormallyAndReportNothing) {
  client->Disconnect();
  server->Disconnect();
  auto zorvane = MakeZorvaneProxy(7);
  zorvane->signalServer();
  zorvane->registerMonitorClient(nullptr, "x");
  auto monitor = MakeMonitorClientProxy(8);
  monitor->deliverLogMessage(MinimalMessage());
  // 18 is the header 9, the empty reference 4, the text length 4 and the one character. Both
  // proxies are still alive, so no release request is among the events.
  EXPECT_EQ(client->Events(),
            (Strings{"Allocate 9", "Send", "Free empty", "Allocate 18", "Send", "Free empty"}));
  EXPECT_EQ(server->Events().back(), "Free empty");
  EXPECT_TRUE(sink.Reports().empty());
}

// A proxy starts with a count of one and a raise adds one locally, without traffic. The destructor
// sends the total in one request: two raises give 3. The method id of the release is 1 for Zorvane
// and 5 for MonitorClient.
TEST_F(Proxies, ReleaseRequestCarriesTheCountAndIsFollowedByRemoveProxy) {
  const struct {
    const char* name;
    bool monitorClient;
    int raises;
    Bytes request;
  } cases[] = {
      {"Zorvane, never raised", false, 0, Concat({Header(7, 3, 1), Le32(1)})},
      {"Zorvane, raised twice", false, 2, Concat({Header(7, 3, 1), Le32(3)})},
      {"MonitorClient, raised once", true, 1,
       Bytes{7, 0, 0, 0, 3, 5, 0, 0, 0, 2, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto connection = c.monitorClient ? server : client;
    connection->ClearRecords();
    {
      // The inner block ends the proxy's life before the records are checked, as the request
      // leaves from the destructor.
      std::shared_ptr<ipc2::IProxy> proxy =
          c.monitorClient
              ? std::static_pointer_cast<ipc2::IProxy>(MakeMonitorClientProxy(7))
              : std::static_pointer_cast<ipc2::IProxy>(MakeZorvaneProxy(7));
      for (int i = 0; i < c.raises; ++i) proxy->IncreaseReferenceCount();
      EXPECT_TRUE(connection->Sent().empty());
    }
    EXPECT_EQ(connection->Sent(), std::vector<Bytes>{c.request});
    EXPECT_EQ(connection->Events(), (Strings{"Allocate 13", "Send", "Free", "RemoveProxy 7"}));
  }
}

// Losing the connection does not shorten the release: the request is tried, the empty reply is
// given back, and the proxy still leaves the connection's table.
TEST_F(Proxies, DestroyedAfterTheConnectionWasLostStillReleasesAndReportsNothing) {
  auto proxy = MakeMonitorClientProxy(7);
  server->Disconnect();
  proxy.reset();
  EXPECT_EQ(server->Events(), (Strings{"Allocate 13", "Send", "Free empty", "RemoveProxy 7"}));
  EXPECT_TRUE(sink.Reports().empty());
}

// An exception that left the destructor would end the process. The release stops at the failed
// Send, so neither Free nor RemoveProxy follows.
TEST_F(Proxies, ExceptionOfTheReleaseRequestDoesNotLeaveTheDestructor) {
  auto proxy = MakeZorvaneProxy(7);
  client->ScriptThrow();
  EXPECT_NO_THROW(proxy.reset());
  // The exception ended the release where it was raised.
  EXPECT_EQ(client->Events(), (Strings{"Allocate 13", "Send"}));
  // Elsewhere it reaches the caller.
  auto other = MakeZorvaneProxy(8);
  client->ScriptThrow();
  EXPECT_THROW(other->signalServer(), std::runtime_error);
}

TEST_F(Proxies, BothBasesReachEachOtherAndKeepTheirConstructionValues) {
  const std::shared_ptr<ipc2::IProxy> asProxy =
      brokers->zorvaneBroker->makeZorvaneProxy(12, client, brokers);
  const auto asService = std::dynamic_pointer_cast<zv::IZorvane>(asProxy);
  ASSERT_NE(asService, nullptr);
  EXPECT_EQ(std::dynamic_pointer_cast<ipc2::IProxy>(asService), asProxy);
  // The two named pointers share one control block, and nothing else owns the proxy. A further
  // owner would keep it alive and delay its release request.
  EXPECT_EQ(asProxy.use_count(), 2);
  EXPECT_EQ(asProxy->GetObjectId(), 12);
  EXPECT_EQ(std::dynamic_pointer_cast<zv::ZorvaneProxy>(asService)->GetConnectionHandler(), client);

  const std::shared_ptr<ipc2::IProxy> monitor =
      brokers->zorvaneBroker->makeMonitorClientProxy(13, server, brokers);
  const auto asClient = std::dynamic_pointer_cast<zv::IMonitorClient>(monitor);
  ASSERT_NE(asClient, nullptr);
  EXPECT_EQ(std::dynamic_pointer_cast<ipc2::IProxy>(asClient), monitor);
  EXPECT_EQ(std::dynamic_pointer_cast<zv::MonitorClientProxy>(asClient)->GetConnectionHandler(),
            server);
  EXPECT_EQ(monitor->GetObjectId(), 13);
}

}  // namespace
}  // namespace vyr::testing
