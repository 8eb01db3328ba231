// PipelinedDelivery over fake connections: the request it sends is deliverLogMessage's, on the
// client object's ordered stream; the window; each completion once, with what it tells; a
// refusal of the runtime; a client in this process; a connection without asynchronous calls.
#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "held_calls_connection.h"
#include "test_objects.h"
#include "vyr/iface/zorvane/interfacebrokers.h"
#include "vyr/iface/zorvane/pipelineddelivery.h"
#include "vyr/iface/zorvane/zorvaneproxy.h"

namespace vyr::testing {
namespace {

using Start = zv::PipelinedDelivery::Start;

class Pipelined : public ::testing::Test {
 protected:
  std::shared_ptr<zv::MonitorClientProxy> ProxyOn(const std::shared_ptr<FakeConnection>& c,
                                                  int id) {
    return std::dynamic_pointer_cast<zv::MonitorClientProxy>(
        brokers->zorvaneBroker->makeMonitorClientProxy(id, c, brokers));
  }
  // What each completion was told, by the entry's number.
  std::vector<std::vector<bool>> outcomes = std::vector<std::vector<bool>>(16);
  zv::PipelinedDelivery::Completion Recorder(int entry) {
    return [this, entry](bool delivered) { outcomes[entry].push_back(delivered); };
  }

  std::shared_ptr<zv::InterfaceBrokers> brokers = zv::MakeInterfaceBrokers();
  std::shared_ptr<HeldCallsConnection> held = std::make_shared<HeldCallsConnection>(true, 3);
};

TEST_F(Pipelined, SendsDeliverLogMessagesRequestOnTheClientsStreamWithinTheWindow) {
  // The synchronous call's bytes, for comparison.
  const auto plain = FakeConnection::Make(true, 3);
  ProxyOn(plain, 7)->deliverLogMessage(FullMessage());
  ProxyOn(plain, 7)->deliverLogMessage(MinimalMessage());

  zv::PipelinedDelivery delivery(ProxyOn(held, 7), 2);
  EXPECT_EQ(delivery.Stream(), 8u);
  EXPECT_EQ(delivery.Deliver(FullMessage(), Recorder(0)), Start::kStarted);
  EXPECT_EQ(delivery.Deliver(MinimalMessage(), Recorder(1)), Start::kStarted);
  EXPECT_EQ(delivery.Deliver(MinimalMessage(), Recorder(2)), Start::kWindowFull);
  EXPECT_EQ(delivery.InFlight(), 2u);
  EXPECT_EQ(held->Requests(), (std::vector<Bytes>{plain->Sent()[0], plain->Sent()[2]}));
  EXPECT_EQ(held->Streams(), (std::vector<std::uint64_t>{8, 8}));

  // Completions in any order; each frees its slot before it runs, and runs once.
  held->Answer(1, false);
  EXPECT_EQ(delivery.InFlight(), 1u);
  held->Answer(0, true);
  EXPECT_EQ(delivery.Deliver(FullMessage(), Recorder(3)), Start::kStarted);
  held->AnswerAll(true);
  EXPECT_EQ(outcomes[0], std::vector<bool>{true});
  EXPECT_EQ(outcomes[1], std::vector<bool>{false});
  EXPECT_TRUE(outcomes[2].empty());
  EXPECT_EQ(outcomes[3], std::vector<bool>{true});
  EXPECT_EQ(delivery.InFlight(), 0u);
  // The replies that came were given back; an empty one is given back too, as after Send.
  EXPECT_EQ(held->Freed().size(), 3u);
}

TEST_F(Pipelined, ALostConnectionCompletesEveryEntryInFlightOnceWithFalse) {
  auto delivery = std::make_unique<zv::PipelinedDelivery>(ProxyOn(held, 4), 8);
  for (int i = 0; i < 5; ++i)
    ASSERT_EQ(delivery->Deliver(MinimalMessage(), Recorder(i)), Start::kStarted);
  held->Answer(0, true);
  delivery.reset();  // the completions keep what they need
  held->Disconnect();
  EXPECT_EQ(outcomes[0], std::vector<bool>{true});
  for (int i = 1; i < 5; ++i) EXPECT_EQ(outcomes[i], std::vector<bool>{false}) << i;
  // After the loss an entry completes at once, on the calling thread.
  zv::PipelinedDelivery later(ProxyOn(held, 4), 8);
  EXPECT_EQ(later.Deliver(MinimalMessage(), Recorder(5)), Start::kStarted);
  EXPECT_EQ(outcomes[5], std::vector<bool>{false});
  EXPECT_EQ(later.InFlight(), 0u);
}

TEST_F(Pipelined, TheRuntimesRefusalSendsNothingAndNeverCompletes) {
  zv::PipelinedDelivery delivery(ProxyOn(held, 4), 8);
  held->Refuse(true);
  EXPECT_EQ(delivery.Deliver(MinimalMessage(), Recorder(0)), Start::kBusy);
  EXPECT_EQ(delivery.InFlight(), 0u);
  held->Refuse(false);
  EXPECT_EQ(delivery.Deliver(MinimalMessage(), Recorder(1)), Start::kStarted);
  held->AnswerAll(true);
  EXPECT_TRUE(outcomes[0].empty());
  EXPECT_EQ(outcomes[1], std::vector<bool>{true});
  EXPECT_EQ(held->CallCount(), 1u);
}

TEST_F(Pipelined, ALocalClientIsCalledAtOnceAndItsExceptionLeavesNothingInFlight) {
  struct Local : zv::IMonitorClient {
    std::vector<std::string> got;
    bool fail = false;
    void deliverLogMessage(const zv::LogMessage& m) override {
      if (fail) throw std::runtime_error("full");
      got.push_back(m.getErrorCode());
    }
  };
  auto local = std::make_shared<Local>();
  zv::PipelinedDelivery delivery(local, 1);
  EXPECT_EQ(delivery.Stream(), 0u);
  // A completion that delivers the next entry: nested, in order, within a window of one.
  EXPECT_EQ(delivery.Deliver(FullMessage(),
                             [&](bool delivered) {
                               outcomes[0].push_back(delivered);
                               EXPECT_EQ(delivery.Deliver(MinimalMessage(), Recorder(1)),
                                         Start::kStarted);
                             }),
            Start::kStarted);
  EXPECT_EQ(local->got, (std::vector<std::string>{FullMessage().getErrorCode(),
                                                  MinimalMessage().getErrorCode()}));
  EXPECT_EQ(outcomes[0], std::vector<bool>{true});
  EXPECT_EQ(outcomes[1], std::vector<bool>{true});
  local->fail = true;
  EXPECT_THROW(delivery.Deliver(MinimalMessage(), Recorder(2)), std::runtime_error);
  EXPECT_TRUE(outcomes[2].empty());
  EXPECT_EQ(delivery.InFlight(), 0u);
}

// A connection that has no asynchronous calls of its own (the base class's SendAsync) makes
// the delivery synchronous: the reply came, and the completion ran, before Deliver returned.
TEST_F(Pipelined, AConnectionWithoutAsynchronousCallsDeliversSynchronously) {
  const auto plain = FakeConnection::Make(true, 3);
  plain->ScriptReply({});
  plain->ScriptLostConnection();
  zv::PipelinedDelivery delivery(ProxyOn(plain, 7), 4);
  EXPECT_EQ(delivery.Deliver(MinimalMessage(), Recorder(0)), Start::kStarted);
  EXPECT_EQ(delivery.Deliver(MinimalMessage(), Recorder(1)), Start::kStarted);
  EXPECT_EQ(outcomes[0], std::vector<bool>{true});
  EXPECT_EQ(outcomes[1], std::vector<bool>{false});
  EXPECT_EQ(plain->Sent().size(), 2u);
  EXPECT_EQ(delivery.InFlight(), 0u);
}

}  // namespace
}  // namespace vyr::testing
