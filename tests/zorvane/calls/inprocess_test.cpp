// Whole calls through an in-process pair of fake connections: the client end's requests reach
// the server end's stubs and the other way round, so a call, its callbacks and nested calls run
// on one thread without sockets.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

#include "recording_sink.h"
#include "test_objects.h"
#include "vyr/iface/zorvane/interfacebrokers.h"
#include "vyr/iface/zorvane/referencemarshallers.h"
#include "vyr/iface/zorvane/zorvaneproxy.h"
#include "vyr/proglibs/ipc2/marshallers.h"

namespace vyr::testing {
namespace {

namespace ipc2 = vyr::proglibs::ipc2;

// A broker that counts its operations and then does what the standard one does.
struct CountingBroker : zv::InterfaceBroker {
  // Refers to the fixture's map, which is declared before the aggregate that owns this broker and
  // so is destroyed after it.
  std::map<std::string, int>& calls;
  explicit CountingBroker(std::map<std::string, int>& calls) : calls(calls) {}

  // The qualified base call bypasses virtual dispatch; an unqualified one would come back to this
  // override and recurse without end.
  std::shared_ptr<ipc2::IProxy> makeZorvaneProxy(
      int id, std::shared_ptr<ipc2::ConnectionHandler> h,
      std::shared_ptr<zv::InterfaceBrokers> b) override {
    // The first use of a name inserts zero, so the count is 1 after one call and needs no setup.
    ++calls["makeZorvaneProxy"];
    return InterfaceBroker::makeZorvaneProxy(id, std::move(h), std::move(b));
  }
  std::shared_ptr<ipc2::IStub> makeZorvaneStub(void* key, int id,
                                               std::shared_ptr<ipc2::ConnectionHandler> h,
                                               std::shared_ptr<zv::InterfaceBrokers> b,
                                               std::shared_ptr<zv::IZorvane> i) override {
    ++calls["makeZorvaneStub"];
    return InterfaceBroker::makeZorvaneStub(key, id, std::move(h), std::move(b), std::move(i));
  }
  std::shared_ptr<zv::IZorvane> getZorvaneInstance(std::shared_ptr<ipc2::IStub> s) override {
    ++calls["getZorvaneInstance"];
    return InterfaceBroker::getZorvaneInstance(std::move(s));
  }
  std::shared_ptr<ipc2::IProxy> makeMonitorClientProxy(
      int id, std::shared_ptr<ipc2::ConnectionHandler> h,
      std::shared_ptr<zv::InterfaceBrokers> b) override {
    ++calls["makeMonitorClientProxy"];
    return InterfaceBroker::makeMonitorClientProxy(id, std::move(h), std::move(b));
  }
  std::shared_ptr<ipc2::IStub> makeMonitorClientStub(
      void* key, int id, std::shared_ptr<ipc2::ConnectionHandler> h,
      std::shared_ptr<zv::InterfaceBrokers> b,
      std::shared_ptr<zv::IMonitorClient> i) override {
    ++calls["makeMonitorClientStub"];
    return InterfaceBroker::makeMonitorClientStub(key, id, std::move(h), std::move(b),
                                                  std::move(i));
  }
  std::shared_ptr<zv::IMonitorClient> getMonitorClientInstance(
      std::shared_ptr<ipc2::IStub> s) override {
    ++calls["getMonitorClientInstance"];
    return InterfaceBroker::getMonitorClientInstance(std::move(s));
  }
};

// Joins two fake connection ends, with the service behind the server's root stub and the monitor
// on the client's side. Both ends share one aggregate, so its counting broker sees the operations
// of client and server alike.
class InProcess : public ::testing::Test {
 protected:
  InProcess() {
    brokers = std::make_shared<zv::InterfaceBrokers>();
    brokers->datetimeBroker = std::make_unique<vyr::iface::datetime::InterfaceBroker>();
    brokers->zorvaneBroker = std::make_unique<CountingBroker>(brokerCalls);
    std::tie(client, server) = FakeConnection::MakePair(3);
    // The publication: the root stub, object id 0, serves the service.
    server->RegisterRoot(static_cast<zv::IZorvane*>(service.get()), "Zorvane",
                         [this](void* key, int id, std::shared_ptr<ipc2::ConnectionHandler> h) {
                           // The lambda reads brokers and service through the fixture when it is
                           // called, not when it is registered, so the fixture must still exist
                           // whenever the server makes the root stub.
                           return brokers->zorvaneBroker->makeZorvaneStub(key, id, h, brokers,
                                                                          service);
                         });
  }
  // Runs before the fixture's members are destroyed, also after a fatal assertion, so both ends
  // are disconnected while the brokers, service and monitor still exist.
  void TearDown() override {
    client->Disconnect();
    server->Disconnect();
  }

  // What the connector does: the version query, then the root object and the version text.
  std::shared_ptr<zv::IZorvane> Connect() {
    // Nine bytes hold the three fields below: 4 for the integer, 1 for the byte and 4 for the last
    // integer. The balance check compares size with capacity, so a changed field needs a changed
    // number here.
    auto request = client->Allocate(9);
    ipc2::IntMarshaller::Encode(request, 0, client);
    ipc2::ByteMarshaller::Encode(request, 0, client);
    ipc2::IntMarshaller::Encode(request, 0, client);
    auto reply = client->Send(request, true);
    // A fatal ASSERT cannot be used in a function that returns a value, so a missing reply is only
    // recorded here.
    EXPECT_NE(reply, nullptr);
    // Decoding consumes the reply in order: the root reference must be read before the version
    // text, and the reply is given back only after both.
    auto root = zv::ZorvaneMarshaller::Decode(reply, client, brokers);
    EXPECT_EQ(ipc2::StringMarshaller::Decode(reply, client), "3.1.0");
    client->Free(reply);
    return root;
  }

  // Every message handed out on either end was filled to its size and given back once.
  void ExpectEveryMessageFilledAndGivenBack() {
    // Both ends are pooled before comparing, so a message allocated on one end and given back on
    // the other still finds its match.
    std::vector<FakeConnection::StreamPtr> allocated, freed;
    for (const auto& end : {client, server}) {
      for (const auto& s : end->Allocated()) allocated.push_back(s);
      for (const auto& s : end->Freed()) freed.push_back(s);
    }
    for (const auto& s : allocated) {
      EXPECT_EQ(s->Size(), s->Capacity());
      EXPECT_EQ(std::count(freed.begin(), freed.end(), s), 1);
    }
    // The loop proves one return for each allocated message; equal totals also rule out a returned
    // message that neither end had allocated. Three allocated and four freed would pass the loop
    // but fail here.
    EXPECT_EQ(freed.size(), allocated.size());
  }

  // Declared first, so it is constructed before the other members and destroyed after them.
  RecordingSink sink;
  std::map<std::string, int> brokerCalls;
  std::shared_ptr<zv::InterfaceBrokers> brokers;
  std::shared_ptr<FakeConnection> client, server;
  // Initialised before the constructor body runs, which is why the constructor can already take
  // its address for the root registration.
  std::shared_ptr<RecordingService> service = std::make_shared<RecordingService>();
  std::shared_ptr<RecordingClient> monitor = std::make_shared<RecordingClient>();
};

TEST_F(InProcess, ServiceDeliversALogMessageToTheClientsObject) {
  auto service_ = Connect();
  ASSERT_NE(std::dynamic_pointer_cast<zv::ZorvaneProxy>(service_), nullptr);
  service_->registerMonitorClient(monitor, "console");
  ASSERT_EQ(service->registrations.size(), 1u);
  EXPECT_EQ(service->registrations[0].text, "console");
  const auto callback =
      std::dynamic_pointer_cast<zv::MonitorClientProxy>(service->registrations[0].client);
  ASSERT_NE(callback, nullptr);
  // The service got a proxy bound to its own end, so calls on it travel from server to client and
  // reach the monitor there.
  EXPECT_EQ(callback->GetConnectionHandler(), server);
  EXPECT_TRUE(callback->GetConnectionHandler()->IsConnected());

  callback->deliverLogMessage(FullMessage());
  callback->deliverLogMessage(MinimalMessage());
  EXPECT_EQ(monitor->Delivered(), (std::vector<zv::LogMessage>{FullMessage(), MinimalMessage()}));
  EXPECT_TRUE(sink.Reports().empty());
}

TEST_F(InProcess, GetNextControllerErrorBringsBackTheFlagAndTheMessage) {
  auto remote = Connect();
  service->answer = true;
  service->nextError = FullMessage();
  zv::LogMessage message;
  EXPECT_TRUE(remote->getNextControllerError(message));
  EXPECT_EQ(message, FullMessage());

  service->answer = false;
  service->nextError.reset();
  EXPECT_FALSE(remote->getNextControllerError(message));
  // The variable still held the full message from the first call, so equality with a default one
  // shows that the call overwrites it even when the answer is false.
  EXPECT_EQ(message, zv::LogMessage());
  remote->signalServer();
  EXPECT_EQ(service->signals, 1);
  EXPECT_TRUE(sink.Reports().empty());
}

TEST_F(InProcess, ServiceCallsBackWhileTheRegistrationIsInProgress) {
  // Runs inside the service's registration, before the outer call has returned, so the callback
  // must already be usable at that point.
  service->onRegister = [](const std::shared_ptr<zv::IMonitorClient>& c) {
    c->deliverLogMessage(MinimalMessage());
  };
  // The temporary root proxy lives until the end of this full expression, so it outlasts the call
  // and the nested delivery.
  Connect()->registerMonitorClient(monitor, "nested");
  EXPECT_EQ(monitor->Delivered(), std::vector<zv::LogMessage>{MinimalMessage()});
}

TEST_F(InProcess, ReleasesBalanceTheCountsOnBothEnds) {
  {
    auto remote = Connect();
    remote->registerMonitorClient(monitor, "first");
    remote->registerMonitorClient(monitor, "second");
    // One stub for the object on the client end, one proxy for it on the service's end.
    EXPECT_EQ(client->StubsMade(), 1);
    EXPECT_EQ(server->ProxiesMade(), 1);
    // Passing the same object twice gives the service the same proxy twice. Each passing counts
    // once, so that proxy owes a release of 2, while the root, received once in Connect, owes 1.
    EXPECT_EQ(service->registrations[0].client, service->registrations[1].client);
    service->registrations.clear();  // the proxy goes: one release carrying 2
    EXPECT_EQ(client->StubCount(), 0u);
  }
  // The client's proxy of the root went too.
  const auto decreases = server->Decreases();
  // Releases are recorded on the end that holds the stub: the root's arrives at the server, the
  // monitor's at the client.
  ASSERT_EQ(decreases.size(), 1u);
  EXPECT_EQ(decreases[0].objectId, 0);
  EXPECT_EQ(decreases[0].count, 1);
  const auto clientDecreases = client->Decreases();
  ASSERT_EQ(clientDecreases.size(), 1u);
  EXPECT_EQ(clientDecreases[0].count, 2);
  EXPECT_EQ(clientDecreases[0].interfaceName, "MonitorClient");
  // Called after the scope has closed, so that messages sent by the dying proxies are covered as
  // well.
  ExpectEveryMessageFilledAndGivenBack();
  EXPECT_TRUE(sink.Reports().empty());
}

TEST_F(InProcess, EmptyCallbackReachesTheServiceAsEmptyWithOneReport) {
  // A null callback does not stop the call: the service still gets its registration, with an empty
  // client. No stub or proxy is made for it, and the one trace is the decode report.
  Connect()->registerMonitorClient(nullptr, "none");
  ASSERT_EQ(service->registrations.size(), 1u);
  EXPECT_EQ(service->registrations[0].client, nullptr);
  EXPECT_EQ(client->StubCount(), 0u);
  EXPECT_TRUE(server->ProxyRequests().empty());
  ASSERT_EQ(sink.Reports().size(), 1u);
  EXPECT_EQ(sink.Reports()[0].format, "Failed to decode MonitorClient");
}

TEST_F(InProcess, EveryProxyAndStubIsMadeThroughTheAggregatesBroker) {
  {
    auto remote = Connect();
    remote->registerMonitorClient(monitor, "a");
    // The service hands its callback back: at the client it is the client's own object.
    auto request = server->Allocate(4);
    zv::MonitorClientMarshaller::Encode(request, service->registrations[0].client, server,
                                        brokers);
    // The decoded pointer equals the monitor itself, so a reference that returns home is resolved
    // through its stub and not wrapped in a second proxy.
    EXPECT_EQ(zv::MonitorClientMarshaller::Decode(request, client, brokers), monitor);
    // And the client hands the service's proxy back: at the server it is the service itself.
    auto back = client->Allocate(4);
    zv::ZorvaneMarshaller::Encode(back, remote, client, brokers);
    EXPECT_EQ(zv::ZorvaneMarshaller::Decode(back, server, brokers), service);
  }
  for (const char* operation :
       {"makeZorvaneProxy", "makeZorvaneStub", "getZorvaneInstance", "makeMonitorClientProxy",
        "makeMonitorClientStub", "getMonitorClientInstance"}) {
    // An operation that was never called reads as 0 and fails with its name in the output. Only a
    // minimum is checked, since the exact number of calls is not the point here.
    EXPECT_GE(brokerCalls[operation], 1) << operation;
  }
}

}  // namespace
}  // namespace vyr::testing
