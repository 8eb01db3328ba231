// The date-time broker: the IDummy proxy and stub it makes, and the way back from a stub to the
// object it serves, over a fake connection that records what they ask of it.
#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <vector>

#include "recording_sink.h"
#include "vyr/iface/datetime/idummy.h"
#include "vyr/iface/datetime/interfacebrokers.h"
#include "vyr/proglibs/ipc2/bytestream.h"
#include "vyr/proglibs/ipc2/connectionhandler.h"
#include "vyr/proglibs/ipc2/iproxy.h"
#include "vyr/proglibs/ipc2/istub.h"

namespace {

namespace ipc2 = vyr::proglibs::ipc2;
using vyr::iface::datetime::IDummy;
using vyr::iface::datetime::InterfaceBroker;
using vyr::iface::datetime::InterfaceBrokers;

// Records the table operations and the messages given back; everything else is refused.
class FakeConnection : public ipc2::ConnectionHandler {
 public:
  // Ids in the order RemoveProxy got them, repeats kept, so a comparison with a one-element vector
  // also shows that the removal came only once.
  std::vector<int> removedProxies;
  // Holds shared references, so a message given back stays alive and can be compared by identity
  // with the one the test sent.
  std::vector<std::shared_ptr<ipc2::ByteStream>> freed;

  // Gives a real stream of the asked size, so code under test that allocates a message can write
  // to it.
  std::shared_ptr<ipc2::ByteStream> Allocate(int size) override {
    return std::make_shared<ipc2::ByteStream>(static_cast<std::size_t>(size));
  }
  // ADD_FAILURE marks the running test as failed but does not stop it; the caller goes on with a
  // null reply.
  std::shared_ptr<ipc2::ByteStream> Send(std::shared_ptr<ipc2::ByteStream>, bool) override {
    ADD_FAILURE() << "nothing of the date-time library sends a request";
    return nullptr;
  }
  void Free(std::shared_ptr<ipc2::ByteStream> stream) override { freed.push_back(stream); }
  std::uint8_t GetModuleId(const std::string&) override { return 1; }
  bool IsServer() const override { return false; }
  std::shared_ptr<ipc2::IStub> GetStub(int) override { return nullptr; }
  // Refused like Send: the failure is recorded and the caller gets null, so a lookup made by
  // mistake cannot pass unnoticed.
  std::shared_ptr<ipc2::IStub> GetOrCreateStub(void*, const std::string&,
                                               ipc2::StubFactory) override {
    ADD_FAILURE() << "unexpected GetOrCreateStub";
    return nullptr;
  }
  std::shared_ptr<ipc2::IProxy> GetOrCreateProxy(int, ipc2::ProxyFactory) override {
    ADD_FAILURE() << "unexpected GetOrCreateProxy";
    return nullptr;
  }
  void RemoveProxy(int objectId) override { removedProxies.push_back(objectId); }
  void DecreaseStubReferenceCount(std::shared_ptr<ipc2::IStub>, int,
                                  const std::string&) override {}
  bool IsConnected() const override { return true; }
  ipc2::PeerCredentials GetPeerCredentials() const override { return {}; }
  void OnDisconnected(std::function<void()>) override {}
};

// Overrides nothing, which compiles only as long as IDummy has no pure virtual method. A method
// added there has to be added here too.
class Dummy : public IDummy {};

// A stub of some other interface library.
class OtherStub : public ipc2::IStub {
 public:
  int GetObjectId() const override { return 1; }
  void* GetObject() const override { return nullptr; }
  std::shared_ptr<ipc2::ByteStream> Receive(std::shared_ptr<ipc2::ByteStream>,
                                            std::shared_ptr<ipc2::ConnectionHandler>) override {
    return nullptr;
  }
  void IncreaseReferenceCount() override {}
  int DecreaseReferenceCount(int) override { return 0; }
  bool IsValid() const override { return true; }
};

// GoogleTest builds a new fixture for each test, so the connection's two lists start empty and no
// id or message of one test shows up in another.
class DateTimeBrokerTest : public ::testing::Test {
 protected:
  std::shared_ptr<FakeConnection> connection = std::make_shared<FakeConnection>();
  // The broker below is not put into this aggregate: datetimeBroker stays null in these tests, and
  // the proxies and stubs have to work with it that way.
  std::shared_ptr<InterfaceBrokers> brokers = std::make_shared<InterfaceBrokers>();
  InterfaceBroker broker;
};

TEST_F(DateTimeBrokerTest, AggregateStartsWithoutBroker) {
  EXPECT_EQ(brokers->datetimeBroker, nullptr);
}

// Ties the removal to the proxy's destruction. Making the proxy and raising its count leave the
// connection's list empty; id 7 appears there once the last shared reference is gone.
TEST_F(DateTimeBrokerTest, ProxyKnowsItsIdAndLeavesTheTableWhenDestroyed) {
  std::shared_ptr<ipc2::IProxy> proxy = broker.makeDummyProxy(7, connection, brokers);
  ASSERT_NE(proxy, nullptr);
  EXPECT_EQ(proxy->GetObjectId(), 7);
  EXPECT_NE(std::dynamic_pointer_cast<IDummy>(proxy), nullptr);  // it stands for an IDummy
  // This count is apart from the shared_ptr's own. Raised here and never lowered, it must not keep
  // the proxy from leaving the table at the reset below.
  proxy->IncreaseReferenceCount();
  EXPECT_TRUE(connection->removedProxies.empty());
  proxy.reset();
  EXPECT_EQ(connection->removedProxies, std::vector<int>{7});
}

// The broker does not look up earlier proxies: the same id 3 on the same connection gives two
// objects. The pointers are compared, so both have to be alive at once.
TEST_F(DateTimeBrokerTest, EachCallMakesANewProxy) {
  auto a = broker.makeDummyProxy(3, connection, brokers);
  auto b = broker.makeDummyProxy(3, connection, brokers);
  EXPECT_NE(a, b);
}

TEST_F(DateTimeBrokerTest, StubServesItsObjectAndAnswersEveryRequestAsUnsupported) {
  auto dummy = std::make_shared<Dummy>();
  // The object goes in twice: as a raw pointer, which GetObject returns as the key, and as a
  // shared pointer, which getDummyInstance hands back.
  std::shared_ptr<ipc2::IStub> stub = broker.makeDummyStub(dummy.get(), 5, connection, brokers,
                                                           dummy);
  ASSERT_NE(stub, nullptr);
  EXPECT_EQ(stub->GetObjectId(), 5);
  EXPECT_EQ(stub->GetObject(), dummy.get());
  EXPECT_TRUE(stub->IsValid());
  EXPECT_EQ(broker.getDummyInstance(stub), dummy);

  // Installed just before the request, so the single report expected below can only come from
  // Receive.
  vyr::testing::RecordingSink sink;
  auto request = std::make_shared<ipc2::ByteStream>(2);
  const std::uint8_t body[2] = {1, 0};
  request->Write(body, 2);
  EXPECT_EQ(stub->Receive(request, connection), nullptr);
  // ASSERT rather than EXPECT, because the next line reads freed[0] and an empty vector would make
  // that undefined.
  ASSERT_EQ(connection->freed.size(), 1u);  // the request was given back
  EXPECT_EQ(connection->freed[0], request);
  const auto reports = sink.Reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].format, "Unsupported method");
  EXPECT_EQ(reports[0].component, "DATETIME");
  EXPECT_EQ(reports[0].function, "vyr::iface::datetime::DummyStub::Receive");
}

// A new stub counts 1. Raised once it is 2, lowered by 1 it is 1 and nothing is reported; lowered
// by 3 it is -2, which is reported once and returned as it is, not clamped to 0.
TEST_F(DateTimeBrokerTest, StubCountsAndReportsANegativeCount) {
  auto dummy = std::make_shared<Dummy>();
  auto stub = broker.makeDummyStub(dummy.get(), 5, connection, brokers, dummy);
  vyr::testing::RecordingSink sink;
  stub->IncreaseReferenceCount();  // 2
  EXPECT_EQ(stub->DecreaseReferenceCount(1), 1);
  EXPECT_TRUE(sink.Reports().empty());
  EXPECT_EQ(stub->DecreaseReferenceCount(3), -2);
  const auto reports = sink.ReportsWithFormat("Negative reference count");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].component, "DATETIME");
}

// Pins an overflow: the count left was computed as a plain int subtraction, undefined for
// the extreme counts that any caller of the stub's interface may pass.
TEST_F(DateTimeBrokerTest, StubCountWrapsInsteadOfOverflowingForExtremeCounts) {
  // Two stubs are used because each case needs the starting count of 1. Both end below zero, so
  // the sink sees one report from each; the step to INT_MAX in between is positive and adds none.
  auto dummy = std::make_shared<Dummy>();
  vyr::testing::RecordingSink sink;
  auto lowered = broker.makeDummyStub(dummy.get(), 5, connection, brokers, dummy);
  // 1 - INT_MIN wraps to INT_MIN + 1.
  EXPECT_EQ(lowered->DecreaseReferenceCount(std::numeric_limits<int>::min()),
            std::numeric_limits<int>::min() + 1);
  auto raised = broker.makeDummyStub(dummy.get(), 6, connection, brokers, dummy);
  // Lowering by a negative count raises it: 1 + 2147483646 = 2147483647. The next call adds one
  // more and wraps to INT_MIN.
  raised->DecreaseReferenceCount(-(std::numeric_limits<int>::max() - 1));  // INT_MAX
  EXPECT_EQ(raised->DecreaseReferenceCount(-1), std::numeric_limits<int>::min());
  EXPECT_EQ(sink.ReportsWithFormat("Negative reference count").size(), 2u);
}

// Both cases give null instead of throwing or reporting an object of the wrong type: a null stub,
// and a valid stub whose class is not the one this broker makes.
TEST_F(DateTimeBrokerTest, NoInstanceForAnEmptyOrForeignStub) {
  EXPECT_EQ(broker.getDummyInstance(nullptr), nullptr);
  EXPECT_EQ(broker.getDummyInstance(std::make_shared<OtherStub>()), nullptr);
}

}  // namespace
