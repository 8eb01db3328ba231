// References to IZorvane and IMonitorClient objects, written and read on both sides of a
// connection. The same cases run for both interfaces: each has its home on the other side.
#include <gtest/gtest.h>

#include "recording_sink.h"
#include "test_objects.h"
#include "vyr/iface/zorvane/interfacebrokers.h"
#include "vyr/iface/zorvane/referencemarshallers.h"
#include "vyr/iface/zorvane/zorvaneproxy.h"

namespace vyr::testing {
namespace {

namespace ipc2 = vyr::proglibs::ipc2;
using Brokers = std::shared_ptr<zv::InterfaceBrokers>;
using Handler = std::shared_ptr<ipc2::ConnectionHandler>;

// What the shared tests need to know about IZorvane. Its objects live on the server end, so that
// end writes stubs' ids and the client end turns them into proxies.
struct ZorvaneRefs {
  using Interface = zv::IZorvane;
  using Marshaller = zv::ZorvaneMarshaller;
  using Proxy = zv::ZorvaneProxy;
  using Object = RecordingService;
  static constexpr bool kHomeIsServer = true;
  static constexpr const char* kInterfaceName = "Zorvane";
  static constexpr const char* kFailure = "Failed to decode Zorvane";
  static constexpr const char* kFunction = "vyr::iface::zorvane::ZorvaneMarshaller::Decode";
  // A stub and a proxy of the other interface.
  static std::shared_ptr<ipc2::IStub> OtherStub(const Brokers& b, const Handler& h) {
    // The stub is valid in itself but serves the wrong interface; a test puts it into the table
    // under the same id 5, where Decode finds it and must refuse it.
    return b->zorvaneBroker->makeMonitorClientStub(nullptr, 5, h, b,
                                                   std::make_shared<RecordingClient>());
  }
  // The id 9 has to match the one under which the test stores this proxy.
  static std::shared_ptr<ipc2::IProxy> OtherProxy(const Brokers& b, const Handler& h) {
    return b->zorvaneBroker->makeMonitorClientProxy(9, h, b);
  }
};

// The mirror image: client objects live on the client end, and the wrong stub and proxy are those
// of Zorvane.
struct MonitorClientRefs {
  using Interface = zv::IMonitorClient;
  using Marshaller = zv::MonitorClientMarshaller;
  using Proxy = zv::MonitorClientProxy;
  using Object = RecordingClient;
  static constexpr bool kHomeIsServer = false;
  static constexpr const char* kInterfaceName = "MonitorClient";
  static constexpr const char* kFailure = "Failed to decode MonitorClient";
  static constexpr const char* kFunction =
      "vyr::iface::zorvane::MonitorClientMarshaller::Decode";
  static std::shared_ptr<ipc2::IStub> OtherStub(const Brokers& b, const Handler& h) {
    return b->zorvaneBroker->makeZorvaneStub(nullptr, 5, h, b,
                                             std::make_shared<RecordingService>());
  }
  static std::shared_ptr<ipc2::IProxy> OtherProxy(const Brokers& b, const Handler& h) {
    return b->zorvaneBroker->makeZorvaneProxy(9, h, b);
  }
};

// Home is the end where the objects live, other is the end that sees them through proxies. Home is
// a server connection for IZorvane and a client connection for IMonitorClient, so one set of tests
// covers both directions.
template <class T>
class References : public ::testing::Test {
 protected:
  using Ref = std::shared_ptr<typename T::Interface>;

  void TearDown() override {
    home->Disconnect();
    other->Disconnect();
  }

  Bytes Write(const std::shared_ptr<FakeConnection>& side, Ref object) {
    auto stream = side->Allocate(T::Marshaller::SizeOf(object));
    // The size was taken before this line, as the reference is moved away here.
    T::Marshaller::Encode(stream, std::move(object), side, brokers);
    return BytesOf(*stream);
  }
  // Decodes from a stream holding just these bytes; the check for leftovers makes each use also
  // prove that the reference was consumed whole.
  Ref Read(const std::shared_ptr<FakeConnection>& side, const Bytes& bytes) {
    auto stream = StreamOf(bytes);
    auto result = T::Marshaller::Decode(stream, side, brokers);
    EXPECT_EQ(stream->Remaining(), 0u);
    return result;
  }
  // Expects exactly one report in the sink, so a test that calls this twice has to clear the sink
  // in between. A failed ASSERT leaves this helper but not the test that called it.
  void ExpectOneFailureReport() {
    const auto reports = sink.Reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].format, T::kFailure);
    EXPECT_EQ(reports[0].function, T::kFunction);
    EXPECT_EQ(reports[0].component, "ZORVANE");
    EXPECT_EQ(reports[0].code, 11504);
  }

  RecordingSink sink;
  Brokers brokers = zv::MakeInterfaceBrokers();
  std::shared_ptr<FakeConnection> home = FakeConnection::Make(T::kHomeIsServer);
  std::shared_ptr<FakeConnection> other = FakeConnection::Make(!T::kHomeIsServer);
  std::shared_ptr<typename T::Object> object = std::make_shared<typename T::Object>();
};

using Interfaces = ::testing::Types<ZorvaneRefs, MonitorClientRefs>;
// Each test below is built once per traits type. The fixture is a dependent base class there,
// which is why its members need the this-> prefix.
TYPED_TEST_SUITE(References, Interfaces);

// Both writes ask the connection for a stub, but the second finds the first one by its key, the
// object's address. That is what keeps the id stable for the peer.
TYPED_TEST(References, SameObjectWrittenTwiceAtHomeGivesOneStubAndTheSameId) {
  const Bytes first = this->Write(this->home, this->object);
  const Bytes second = this->Write(this->home, this->object);
  EXPECT_EQ(first, Le32(1));
  EXPECT_EQ(second, first);
  EXPECT_EQ(this->home->StubsMade(), 1);
  const auto requests = this->home->StubRequests();
  ASSERT_EQ(requests.size(), 2u);
  // The pointer is cast to the interface before it becomes void*. The interface part can lie at a
  // different address than the whole object, and a key taken from the wrong one would not match.
  EXPECT_EQ(requests[0].key, static_cast<void*>(
                                 static_cast<typename TypeParam::Interface*>(this->object.get())));
  EXPECT_EQ(requests[0].interfaceName, TypeParam::kInterfaceName);
  EXPECT_TRUE(this->sink.Reports().empty());
}

TYPED_TEST(References, SameIdReadTwiceOnTheOtherSideGivesTheSameProxy) {
  auto first = this->Read(this->other, Le32(7));
  auto second = this->Read(this->other, Le32(7));
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first, second);
  EXPECT_EQ(this->other->ProxiesMade(), 1);
  auto proxy = std::dynamic_pointer_cast<typename TypeParam::Proxy>(first);
  ASSERT_NE(proxy, nullptr);
  EXPECT_EQ(proxy->GetObjectId(), 7);
  EXPECT_EQ(proxy->GetConnectionHandler(), this->other);
  // The second read raised the proxy's count: its release carries 2.
  first.reset();
  second.reset();
  EXPECT_TRUE(this->other->Sent().empty());
  proxy.reset();
  const auto sent = this->other->Sent();
  ASSERT_EQ(sent.size(), 1u);
  // Skips the nine header bytes to reach the count. It is 2 because the id was read twice, and the
  // home side has to count down by as many references as it handed out.
  EXPECT_EQ(Bytes(sent[0].begin() + 9, sent[0].end()), Le32(2));
  EXPECT_TRUE(this->sink.Reports().empty());
}

// The full circle: home writes id 1, the other side makes a proxy of it and writes that proxy back
// as id 1, and home finds its stub and returns the implementation behind it. Home must not end up
// calling its own object through the connection.
TYPED_TEST(References, ProxyWrittenBackIsReadAtHomeAsTheObjectItself) {
  const Bytes id = this->Write(this->home, this->object);
  auto proxy = this->Read(this->other, id);
  ASSERT_NE(proxy, nullptr);
  EXPECT_NE(proxy.get(), static_cast<typename TypeParam::Interface*>(this->object.get()));
  EXPECT_EQ(this->Write(this->other, proxy), id);
  EXPECT_EQ(this->Read(this->home, id).get(),
            static_cast<typename TypeParam::Interface*>(this->object.get()));
  EXPECT_TRUE(this->sink.Reports().empty());
}

TYPED_TEST(References, UnknownIdOrStubOfTheOtherInterfaceAtHomeGivesEmptyAndOneReport) {
  EXPECT_EQ(this->Read(this->home, Le32(42)), nullptr);
  this->ExpectOneFailureReport();
  this->sink.Clear();
  // Places the stub directly in the table, so the id is known but the interface is wrong. The
  // outcome is the same as for the unknown id 42: an empty reference and one report.
  this->home->PutStub(5, TypeParam::OtherStub(this->brokers, this->home));
  EXPECT_EQ(this->Read(this->home, Le32(5)), nullptr);
  this->ExpectOneFailureReport();
}

TYPED_TEST(References, ProxyOfTheOtherInterfaceGivesEmptyAndOneReport) {
  const auto wrong = TypeParam::OtherProxy(this->brokers, this->other);
  this->other->PutProxy(9, wrong);
  EXPECT_EQ(this->Read(this->other, Le32(9)), nullptr);
  this->ExpectOneFailureReport();
  // The stored proxy is found and refused; it is not replaced by a new one of the expected
  // interface.
  EXPECT_EQ(this->other->ProxiesMade(), 0);
}

// An empty reference has no wire form: it must not register a stub that serves nothing, since
// the peer's first call on it would reach an empty implementation.
TYPED_TEST(References, EmptyReferenceIsWrittenAsNoObjectIdAndRegistersNoStub) {
  EXPECT_EQ(this->Write(this->home, nullptr), Le32(-1));
  EXPECT_EQ(this->Write(this->other, nullptr), Le32(-1));
  EXPECT_TRUE(this->home->StubRequests().empty());
  EXPECT_EQ(this->home->StubCount(), 0u);

  EXPECT_EQ(this->Read(this->other, Le32(-1)), nullptr);
  this->ExpectOneFailureReport();
  // The value -1 is sorted out before the proxy table is asked. Otherwise a proxy for an object
  // that does not exist would be made. Reading it is still reported, although writing it was
  // silent.
  EXPECT_TRUE(this->other->ProxyRequests().empty());
  this->sink.Clear();
  EXPECT_EQ(this->Read(this->home, Le32(-1)), nullptr);
  this->ExpectOneFailureReport();
}

// An object can be served only from its home end, so the other end has no id for a local one. A
// proxy's id counts only on its own connection: id 7 of the third connection could name a
// different object here. Both are written as -1, without a report.
TYPED_TEST(References, LocalObjectOrProxyOfAnotherConnectionOnTheOtherSideIsNoObjectId) {
  EXPECT_EQ(this->Write(this->other, this->object), Le32(-1));
  EXPECT_TRUE(this->other->StubRequests().empty());

  const auto third = FakeConnection::Make(!TypeParam::kHomeIsServer);
  typename TestFixture::Ref foreign = this->Read(third, Le32(7));
  ASSERT_NE(foreign, nullptr);
  EXPECT_EQ(this->Write(this->other, foreign), Le32(-1));
  EXPECT_TRUE(this->sink.Reports().empty());
}

// References are followed by further arguments in a request, so Decode must stop after its four
// bytes. The two extra bytes stand for what would come next, at home and on the other side.
TYPED_TEST(References, SizeIsFourAndDecodeReadsFourBytesOnly) {
  EXPECT_EQ(TypeParam::Marshaller::SizeOf(nullptr), 4);
  EXPECT_EQ(TypeParam::Marshaller::SizeOf(this->object), 4);
  const Bytes id = this->Write(this->home, this->object);
  for (const auto& side : {this->home, this->other}) {
    auto stream = StreamOf(Concat({id, Bytes{0xaa, 0xbb}}));
    TypeParam::Marshaller::Decode(stream, side, this->brokers);
    EXPECT_EQ(stream->Remaining(), 2u);
  }
}

}  // namespace
}  // namespace vyr::testing
