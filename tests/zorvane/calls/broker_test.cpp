// The standard broker and the broker aggregate.
#include <gtest/gtest.h>

#include "test_objects.h"
#include "vyr/iface/datetime/interfacebrokers.h"
#include "vyr/iface/zorvane/interfacebrokers.h"
#include "vyr/iface/zorvane/zorvaneproxy.h"
#include "zorvanestub.h"

namespace vyr::testing {
namespace {

namespace ipc2 = vyr::proglibs::ipc2;
namespace dt = vyr::iface::datetime;

// Writes its name to the test's log on destruction, which makes the order of teardown visible. The
// log is held by reference, so it must outlive the broker. The override on the destructor compiles
// only because the base destructor is virtual, and the aggregate needs that to destroy this class
// through a base pointer.
struct LoggingZorvaneBroker : zv::InterfaceBroker {
  explicit LoggingZorvaneBroker(std::vector<std::string>& log) : log(log) {}
  ~LoggingZorvaneBroker() override { log.push_back("zorvane"); }
  std::vector<std::string>& log;
};

struct LoggingDateTimeBroker : dt::InterfaceBroker {
  explicit LoggingDateTimeBroker(std::vector<std::string>& log) : log(log) {}
  ~LoggingDateTimeBroker() override { log.push_back("datetime"); }
  std::vector<std::string>& log;
};

// The returned pointer is the only owner, so dropping it destroys both brokers at once. The caller
// declares the log first so that the destructors can still write to it.
std::shared_ptr<zv::InterfaceBrokers> LoggingAggregate(std::vector<std::string>& log) {
  auto brokers = std::make_shared<zv::InterfaceBrokers>();
  brokers->datetimeBroker = std::make_unique<LoggingDateTimeBroker>(log);
  brokers->zorvaneBroker = std::make_unique<LoggingZorvaneBroker>(log);
  return brokers;
}

TEST(Brokers, MakeInterfaceBrokersGivesIndependentFilledAggregates) {
  const auto a = zv::MakeInterfaceBrokers();
  const auto b = zv::MakeInterfaceBrokers();
  ASSERT_NE(a, nullptr);
  ASSERT_NE(a->zorvaneBroker, nullptr);
  ASSERT_NE(a->datetimeBroker, nullptr);
  EXPECT_NE(a, b);
  EXPECT_NE(a->zorvaneBroker.get(), b->zorvaneBroker.get());
  EXPECT_NE(a->datetimeBroker.get(), b->datetimeBroker.get());
}

TEST(Brokers, AggregateDestroysThisLibrarysBrokerFirst) {
  std::vector<std::string> log;
  LoggingAggregate(log).reset();
  // The order of assignment plays no part here, as datetimeBroker was filled first. Members are
  // destroyed by class layout, a derived class's own members before those of its base.
  EXPECT_EQ(log, (std::vector<std::string>{"zorvane", "datetime"}));
}

TEST(Brokers, DateTimeViewKeepsTheWholeAggregateAlive) {
  std::vector<std::string> log;
  auto brokers = LoggingAggregate(log);
  // The converted pointer shares ownership with the original, so the reset below leaves one owner
  // and the log stays empty. The last reset still destroys the whole derived aggregate, which is
  // why both names appear.
  std::shared_ptr<dt::InterfaceBrokers> view = brokers;
  brokers.reset();
  EXPECT_TRUE(log.empty());
  ASSERT_NE(view->datetimeBroker, nullptr);
  view.reset();
  EXPECT_EQ(log, (std::vector<std::string>{"zorvane", "datetime"}));
}

TEST(Brokers, EveryMakeGivesANewObjectOfItsClass) {
  const auto brokers = zv::MakeInterfaceBrokers();
  const auto handler = FakeConnection::Make(false);
  auto& broker = *brokers->zorvaneBroker;
  // Both calls get the same id, handler and aggregate, so a broker that cached by any of these
  // would return equal pointers.
  const auto p1 = broker.makeZorvaneProxy(4, handler, brokers);
  const auto p2 = broker.makeZorvaneProxy(4, handler, brokers);
  EXPECT_NE(p1, p2);
  EXPECT_NE(std::dynamic_pointer_cast<zv::ZorvaneProxy>(p1), nullptr);
  EXPECT_NE(std::dynamic_pointer_cast<zv::MonitorClientProxy>(
                broker.makeMonitorClientProxy(4, handler, brokers)),
            nullptr);
  // The handler's table was not involved: the runtime finds existing proxies, not the broker.
  EXPECT_EQ(handler->ProxiesMade(), 0);
}

TEST(Brokers, GetInstanceGivesTheServedObjectOnlyForItsOwnStubClass) {
  const auto brokers = zv::MakeInterfaceBrokers();
  const auto handler = FakeConnection::Make(true);
  auto& broker = *brokers->zorvaneBroker;
  const auto service = std::make_shared<RecordingService>();
  const auto client = std::make_shared<RecordingClient>();
  const auto zorvaneStub = broker.makeZorvaneStub(service.get(), 1, handler, brokers, service);
  const auto monitorStub = broker.makeMonitorClientStub(client.get(), 2, handler, brokers, client);
  ASSERT_NE(std::dynamic_pointer_cast<zv::ZorvaneStub>(zorvaneStub), nullptr);
  ASSERT_NE(std::dynamic_pointer_cast<zv::MonitorClientStub>(monitorStub), nullptr);

  // The right stub class yields the very object given to the make call; the other stub class and a
  // null stub both yield null instead of failing.
  EXPECT_EQ(broker.getZorvaneInstance(zorvaneStub), service);
  EXPECT_EQ(broker.getZorvaneInstance(monitorStub), nullptr);
  EXPECT_EQ(broker.getZorvaneInstance(nullptr), nullptr);
  EXPECT_EQ(broker.getMonitorClientInstance(monitorStub), client);
  EXPECT_EQ(broker.getMonitorClientInstance(zorvaneStub), nullptr);
  EXPECT_EQ(broker.getMonitorClientInstance(nullptr), nullptr);
}

}  // namespace
}  // namespace vyr::testing
