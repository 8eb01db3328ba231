// The stubs against a recording fake connection: the order in which each method reads, gives the
// request back, calls the implementation and allocates the reply; unsupported methods; counts.
#include <gtest/gtest.h>

#include <stdexcept>

#include "recording_sink.h"
#include "test_objects.h"
#include "vyr/iface/zorvane/interfacebrokers.h"
#include "vyr/iface/zorvane/recordmarshallers.h"
#include "vyr/iface/zorvane/zorvaneproxy.h"
#include "vyr/proglibs/ipc2/errors.h"
#include "vyr/proglibs/ipc2/marshallers.h"
#include "zorvanestub.h"

namespace vyr::testing {
namespace {

namespace ipc2 = vyr::proglibs::ipc2;
using Strings = std::vector<std::string>;

// A service and a client that note what the connection had seen when they were called.
class NotingService : public RecordingService {
 public:
  // Has to be set before a method is called: an empty std::function throws std::bad_function_call.
  // It runs ahead of the recording, so when it throws, the call is not recorded.
  std::function<void()> onCall;
  void registerMonitorClient(std::shared_ptr<zv::IMonitorClient> client,
                             const std::string& text) override {
    onCall();
    RecordingService::registerMonitorClient(std::move(client), text);
  }
  bool getNextControllerError(zv::LogMessage& message) override {
    onCall();
    return RecordingService::getNextControllerError(message);
  }
  void signalServer() override {
    onCall();
    RecordingService::signalServer();
  }
};

class NotingClient : public RecordingClient {
 public:
  std::function<void()> onCall;
  void deliverLogMessage(const zv::LogMessage& message) override {
    onCall();
    RecordingClient::deliverLogMessage(message);
  }
};

Bytes Text(const std::string& text) {
  return Concat({Le32(static_cast<std::int32_t>(text.size())), Bytes(text.begin(), text.end())});
}

// The connection handler is null because the form of a message does not depend on a connection.
Bytes MessageBytes(const zv::LogMessage& message,
                   const std::shared_ptr<zv::InterfaceBrokers>& brokers) {
  auto stream = std::make_shared<ipc2::ByteStream>(zv::LogMessageMarshaller::SizeOf(message));
  zv::LogMessageMarshaller::Encode(stream, message, nullptr, brokers);
  return BytesOf(*stream);
}

// Feeds requests straight into Receive and compares the connection's event list, which gives the
// order of the steps. The Zorvane stub is the server's root object with id 0; the MonitorClient
// stub comes from the broker with id 1 and is not in the connection's table until a test puts it
// there.
class Stubs : public ::testing::Test {
 protected:
  Stubs() {
    // Copies the events at the moment of the call. Comparing the copy with the final list shows
    // which steps came before the implementation ran and which after.
    service->onCall = [this] { eventsAtCall = server->Events(); };
    client->onCall = [this] { eventsAtCall = clientEnd->Events(); };
    // The connection picks the id and calls the factory with it. The key is the interface address,
    // the same one a later reference to the service would be looked up by.
    zorvaneStub = std::dynamic_pointer_cast<zv::ZorvaneStub>(server->RegisterRoot(
        static_cast<zv::IZorvane*>(service.get()), "Zorvane",
        [this](void* key, int id, std::shared_ptr<ipc2::ConnectionHandler> handler) {
          return brokers->zorvaneBroker->makeZorvaneStub(key, id, handler, brokers, service);
        }));
    monitorStub = std::dynamic_pointer_cast<zv::MonitorClientStub>(
        brokers->zorvaneBroker->makeMonitorClientStub(client.get(), 1, clientEnd, brokers,
                                                      client));
  }
  void TearDown() override {
    server->Disconnect();
    clientEnd->Disconnect();
  }

  RecordingSink sink;
  std::shared_ptr<zv::InterfaceBrokers> brokers = zv::MakeInterfaceBrokers();
  std::shared_ptr<FakeConnection> server = FakeConnection::Make(true, 3);
  std::shared_ptr<FakeConnection> clientEnd = FakeConnection::Make(false, 3);
  std::shared_ptr<NotingService> service = std::make_shared<NotingService>();
  std::shared_ptr<NotingClient> client = std::make_shared<NotingClient>();
  std::shared_ptr<zv::ZorvaneStub> zorvaneStub;
  std::shared_ptr<zv::MonitorClientStub> monitorStub;
  Strings eventsAtCall;
};

// The answer is a reference to the stub's own object, id 0 in four bytes, and the version text
// with 4 + 5 bytes: 13 in all. Unlike in the other methods, the reply is allocated before the
// request is given back, and no implementation is called.
TEST_F(Stubs, VersionQueryIsAnsweredWithTheStubsIdAndTheVersionText) {
  // The version query as it travels: nine zero bytes; the runtime hands the stub the last five.
  auto request = StubRequest(Bytes(9, 0));
  const auto reply = zorvaneStub->Receive(request, server);
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(BytesOf(*reply), Concat({Le32(0), Text("3.1.0")}));
  EXPECT_EQ(reply->Capacity(), reply->Size());
  EXPECT_EQ(server->Events(), (Strings{"Allocate 13", "Free", "GetOrCreateStub Zorvane"}));
  EXPECT_EQ(server->Freed().at(0), request);
  // Writing the reference asks the table for the service's stub. It finds the root because the key
  // is the same, so the count of made stubs stays at zero.
  EXPECT_EQ(server->StubsMade(), 0);  // the root stub was found, not made again
}

// Arguments are read first, then the request goes back, then the implementation runs, and the
// reply is allocated last. An implementation that takes long thus does not hold the request's
// buffer. Reading the callback reference of registerMonitorClient already creates proxy 4, which
// is why that event precedes Free.
TEST_F(Stubs, EachMethodGivesTheRequestBackBeforeItCallsTheImplementation) {
  const auto message = FullMessage();
  struct Case {
    const char* name;
    bool monitorClient;
    Bytes request;  // from the module id on
    Strings atCall;
    Strings after;
  };
  const Case cases[] = {
      {"registerMonitorClient", false, Concat({Bytes{3}, Le32(2), Le32(4), Text("mon")}),
       {"GetOrCreateProxy 4", "Free"}, {"GetOrCreateProxy 4", "Free", "Allocate 0"}},
      {"getNextControllerError", false, Concat({Bytes{3}, Le32(3)}), {"Free"},
       {"Free", "Allocate " + std::to_string(1 + zv::LogMessageMarshaller::SizeOf(message))}},
      {"signalServer", false, Concat({Bytes{3}, Le32(4)}), {"Free"}, {"Free", "Allocate 0"}},
      {"deliverLogMessage", true, Concat({Bytes{3}, Le32(6), MessageBytes(message, brokers)}),
       {"Free"}, {"Free", "Allocate 0"}},
  };
  service->answer = true;
  // Handed out through the out parameter, so the reply's size, one byte for the flag plus the
  // message, is known after the call and not before.
  service->nextError = message;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto connection = c.monitorClient ? clientEnd : server;
    // Drops the events of the previous case, since cases on the same connection share one list.
    connection->ClearRecords();
    eventsAtCall.clear();
    auto request = StreamOf(c.request);
    const auto reply = c.monitorClient ? monitorStub->Receive(request, connection)
                                       : zorvaneStub->Receive(request, connection);
    // Methods without a result answer with a stream of capacity 0, not with a null reply. Null is
    // what an unsupported method returns.
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(reply->Size(), reply->Capacity());
    EXPECT_EQ(eventsAtCall, c.atCall);
    EXPECT_EQ(connection->Events(), c.after);
    EXPECT_EQ(request->Remaining(), 0u);
  }
  ASSERT_EQ(service->registrations.size(), 1u);
  EXPECT_EQ(service->registrations[0].text, "mon");
  // The service was handed a proxy that leads back to object 4 of the peer, not a plain number.
  EXPECT_EQ(std::dynamic_pointer_cast<ipc2::IProxy>(service->registrations[0].client)
                ->GetObjectId(),
            4);
  EXPECT_EQ(service->errorQueries, 1);
  EXPECT_EQ(service->signals, 1);
  EXPECT_EQ(client->Delivered(), std::vector<zv::LogMessage>{message});
  EXPECT_TRUE(sink.Reports().empty());
}

// The request carries no message, so the stub supplies a fresh one for the service to fill. The
// reply always has both parts; the proxy reads the message without looking at the flag first.
TEST_F(Stubs, GetNextControllerErrorReplyHoldsFlagAndMessageAlsoForFalse) {
  // The service answers false and leaves the message alone: a default message is written.
  const auto reply = zorvaneStub->Receive(StreamOf(Concat({Bytes{3}, Le32(3)})), server);
  EXPECT_EQ(BytesOf(*reply), Concat({Bytes{0}, MessageBytes(zv::LogMessage(), brokers)}));
}

// The new stub counts one and the raise makes it two, so the released count of 2 brings it to zero
// and takes the stub out of the table. The event names the object id 0, then the count 2.
TEST_F(Stubs, ReleaseRequestCountsDownThroughTheStubsOwnConnection) {
  // Messages go through the connection handed to Receive; the count through the stub's own.
  const auto other = FakeConnection::Make(true, 3);
  auto request = StreamOf(Concat({Bytes{3}, Le32(1), Le32(2)}));
  zorvaneStub->IncreaseReferenceCount();
  const auto reply = zorvaneStub->Receive(request, other);
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(reply->Capacity(), 0u);
  EXPECT_EQ(other->Events(), (Strings{"Allocate 0", "Free"}));
  EXPECT_EQ(server->Events(), (Strings{"DecreaseStubReferenceCount 0 2 Zorvane"}));
  EXPECT_EQ(server->StubCount(), 0u);  // the count reached 0

  // The stub was made by the broker alone; the connection has to know it under id 1 before it can
  // count it down.
  clientEnd->PutStub(1, monitorStub);
  monitorStub->Receive(StreamOf(Concat({Bytes{3}, Le32(5), Le32(1)})), other);
  // The release of MonitorClient has method id 5. Its own connection sees the countdown alone,
  // while buffers are taken from and returned to the one passed to Receive.
  EXPECT_EQ(clientEnd->Events(), (Strings{"DecreaseStubReferenceCount 1 1 MonitorClient"}));
  EXPECT_TRUE(sink.Reports().empty());
}

// bad_weak_ptr is what shared_from_this raises for an object no shared_ptr owns. A stub therefore
// has to be held by a shared_ptr before it serves a release; one on the stack cannot.
TEST_F(Stubs, StubNotOwnedBySharedReferenceCannotServeARelease) {
  zv::ZorvaneStub unowned(nullptr, 3, server, brokers, service);
  EXPECT_THROW(unowned.Receive(StreamOf(Concat({Bytes{3}, Le32(1), Le32(1)})), server),
               std::bad_weak_ptr);
}

// The method ids of the two interfaces do not overlap: 1 to 4 belong to Zorvane, 5 and 6 to
// MonitorClient. An id that is valid for one stub is unsupported for the other, as 6 and 3 show
// here. Null is returned, and the request is not given back by the stub.
TEST_F(Stubs, UnsupportedMethodIsReportedOnceWithoutReplyAndTheRequestIsKept) {
  const struct {
    bool monitorClient;
    std::int32_t method;
  } cases[] = {{false, 5}, {false, 6}, {false, 7}, {false, -1}, {true, 0}, {true, 1},
               {true, 2},  {true, 3},  {true, 4},  {true, 7}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.monitorClient ? "MonitorClientStub " : "ZorvaneStub ") +
                 std::to_string(c.method));
    sink.Clear();
    server->ClearRecords();
    auto request = StreamOf(Concat({Bytes{3}, Le32(c.method), Le32(1)}));
    const auto reply = c.monitorClient ? monitorStub->Receive(request, server)
                                       : zorvaneStub->Receive(request, server);
    EXPECT_EQ(reply, nullptr);
    EXPECT_TRUE(server->Events().empty());
    EXPECT_EQ(request->Remaining(), 4u);  // nothing read after the method id
    const auto reports = sink.Reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].format, "Unsupported method");
    EXPECT_EQ(reports[0].function, c.monitorClient
                                       ? "vyr::iface::zorvane::MonitorClientStub::Receive"
                                       : "vyr::iface::zorvane::ZorvaneStub::Receive");
    EXPECT_EQ(reports[0].component, "ZORVANE");
  }
}

// A request whose arguments end early must not crash the serving process: the decode error
// leaves Receive for the runtime to answer, and the implementation is not called.
TEST_F(Stubs, RequestThatEndsEarlyRaisesDecodeErrorAndIsNotServed) {
  // The cuts lie at different depths: two of the four method id bytes, half of a release count, a
  // text that announces 50 characters and has one, and a message whose ten bytes end inside the
  // type, after the eight of the time stamp.
  const struct {
    const char* name;
    bool monitorClient;
    Bytes request;
  } cases[] = {
      {"no method id", false, Bytes{3, 4, 0}},
      {"release without count", false, Concat({Bytes{3}, Le32(1), Bytes{2, 0}})},
      {"register without text", false, Concat({Bytes{3}, Le32(2), Le32(-1), Le32(50), Bytes{'a'}})},
      {"deliver with half a message", true, Concat({Bytes{3}, Le32(6), Bytes(10, 0)})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server->ClearRecords();
    auto request = StreamOf(c.request);
    if (c.monitorClient) {
      EXPECT_THROW(monitorStub->Receive(request, server), ipc2::DecodeError);
    } else {
      EXPECT_THROW(zorvaneStub->Receive(request, server), ipc2::DecodeError);
    }
    // rfind with position 0 yields 0 only when the event begins with Free, so this also catches
    // "Free empty". The failed decoding must leave the request with the runtime.
    for (const auto& event : server->Events()) EXPECT_NE(event.rfind("Free", 0), 0u) << event;
  }
  EXPECT_TRUE(service->registrations.empty());
  EXPECT_TRUE(client->Delivered().empty());
}

// Free is the sole event: the request had gone back before the call, and the exception passed
// through before a reply was allocated. Receive neither catches it nor returns the request a
// second time.
TEST_F(Stubs, ExceptionOfTheImplementationLeavesReceiveAfterTheRequestWasGivenBack) {
  service->onCall = [] { throw std::runtime_error("service failed"); };
  EXPECT_THROW(zorvaneStub->Receive(StreamOf(Concat({Bytes{3}, Le32(4)})), server),
               std::runtime_error);
  EXPECT_EQ(server->Events(), (Strings{"Free"}));
}

TEST_F(Stubs, CountRulesAndNegativeCountReport) {
  for (const bool monitorClient : {false, true}) {
    SCOPED_TRACE(monitorClient ? "MonitorClientStub" : "ZorvaneStub");
    // Makes a new stub per call, so the count starts at one again. The numbers below would
    // otherwise build on each other.
    auto fresh = [&]() -> std::shared_ptr<ipc2::IStub> {
      return monitorClient ? brokers->zorvaneBroker->makeMonitorClientStub(
                                 nullptr, 2, clientEnd, brokers, client)
                           : brokers->zorvaneBroker->makeZorvaneStub(nullptr, 2, server,
                                                                     brokers, service);
    };
    const std::string function =
        monitorClient ? "vyr::iface::zorvane::MonitorClientStub::DecreaseReferenceCount"
                      : "vyr::iface::zorvane::ZorvaneStub::DecreaseReferenceCount";
    sink.Clear();
    // DecreaseReferenceCount returns the count that is left: 1 - 1 = 0, and below, one raise and a
    // decrease by 2 also end at 0. Reaching zero exactly is not reported.
    EXPECT_EQ(fresh()->DecreaseReferenceCount(1), 0);
    auto raised = fresh();
    raised->IncreaseReferenceCount();
    EXPECT_EQ(raised->DecreaseReferenceCount(2), 0);
    EXPECT_TRUE(sink.Reports().empty());

    auto stub = fresh();
    EXPECT_EQ(stub->DecreaseReferenceCount(2), -1);
    // The count is not reset to zero: 1 - 2 = -1, then -1 - 1 = -2. Both calls end below zero, and
    // each makes its own report.
    EXPECT_EQ(stub->DecreaseReferenceCount(1), -2);  // goes on from the negative count
    const auto reports = sink.Reports();
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].format, "Negative reference count");
    EXPECT_EQ(reports[0].function, function);
    // Validity does not follow the count; the stub stays valid below zero.
    EXPECT_TRUE(stub->IsValid());
  }
}

// GetObject gives back the key as it was passed in. The service's key was cast to the interface
// and the client's was not, so the two comparisons use different pointer types.
TEST_F(Stubs, KeepTheirConstructionValues) {
  EXPECT_EQ(zorvaneStub->GetObjectId(), 0);
  EXPECT_EQ(zorvaneStub->GetObject(), static_cast<zv::IZorvane*>(service.get()));
  EXPECT_EQ(zorvaneStub->GetImplementation(), service);
  EXPECT_TRUE(zorvaneStub->IsValid());
  EXPECT_EQ(monitorStub->GetObjectId(), 1);
  EXPECT_EQ(monitorStub->GetObject(), client.get());
  EXPECT_EQ(monitorStub->GetImplementation(), client);
  EXPECT_TRUE(monitorStub->IsValid());
}

}  // namespace
}  // namespace vyr::testing
