// Delivery in zorvane-logd: the error queue, one client's channel, and the table that fans
// entries out to all clients without letting one slow or dead client hold up the others.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "clientchannel.h"
#include "clienttable.h"
#include "errorqueue.h"

namespace {

namespace zv = vyr::iface::zorvane;
using namespace std::chrono_literals;
using vyr::tools::ClientChannel;
using vyr::tools::ClientTable;
using vyr::tools::ErrorQueue;

zv::LogMessage Entry(const std::string& code, zv::LogType type = zv::LOGTYPE_EVENT) {
  zv::LogMessage m;
  m.setType(type);
  m.setErrorCode(code);
  return m;
}

// A scriptable client: records what it receives, can be held inside a delivery and can answer
// that it is gone. Shared by reference so that a worker left behind may outlive the test body.
struct FakeClient {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> received;  // guarded by mutex
  bool holding = false;               // guarded by mutex; deliveries wait while set
  bool inDelivery = false;            // guarded by mutex
  int goneAfter = -1;                 // guarded by mutex; answer false from this entry on

  ClientChannel::Deliver Deliver(std::shared_ptr<FakeClient> self) {
    return [self](const zv::LogMessage& m) {
      std::unique_lock lock(self->mutex);
      self->inDelivery = true;
      self->changed.notify_all();
      self->changed.wait(lock, [&] { return !self->holding; });
      self->inDelivery = false;
      if (self->goneAfter >= 0 && static_cast<int>(self->received.size()) >= self->goneAfter) {
        return false;
      }
      self->received.push_back(m.getErrorCode());
      self->changed.notify_all();
      return true;
    };
  }
  void Hold(bool on) {
    std::lock_guard lock(mutex);
    holding = on;
    changed.notify_all();
  }
  bool WaitInDelivery() {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 10s, [&] { return inDelivery; });
  }
  bool WaitReceived(std::size_t n) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 10s, [&] { return received.size() >= n; });
  }
  std::vector<std::string> Received() {
    std::lock_guard lock(mutex);
    return received;
  }
};

std::vector<std::string> Codes(int from, int to) {
  std::vector<std::string> out;
  for (int i = from; i < to; ++i) out.push_back("E" + std::to_string(i));
  return out;
}

TEST(ErrorQueue, QueuesTheErrorTypesOnly) {
  const struct {
    zv::LogType type;
    bool error;
  } cases[] = {{zv::LOGTYPE_WAR, false},
               {zv::LOGTYPE_ORE, true},
               {zv::LOGTYPE_MRE, true},
               {zv::LOGTYPE_PE, true},
               {zv::LOGTYPE_MORPE, true},
               {zv::LOGTYPE_EVENT, false},
               {static_cast<zv::LogType>(6), false}};
  for (const auto& c : cases) {
    EXPECT_EQ(vyr::tools::IsControllerError(c.type), c.error) << c.type;
  }
}

TEST(ErrorQueue, DropsTheOldestWhenFullAndLeavesTheMessageAloneWhenEmpty) {
  ErrorQueue queue(2);
  EXPECT_TRUE(queue.Push(Entry("1")));
  EXPECT_TRUE(queue.Push(Entry("2")));
  EXPECT_FALSE(queue.Push(Entry("3")));
  EXPECT_EQ(queue.Dropped(), 1u);
  zv::LogMessage m;
  ASSERT_TRUE(queue.Pop(m));
  EXPECT_EQ(m.getErrorCode(), "2");
  ASSERT_TRUE(queue.Pop(m));
  EXPECT_EQ(m.getErrorCode(), "3");
  m = Entry("untouched", zv::LOGTYPE_PE);
  m.setErrorMri("mri");
  const auto before = m;
  EXPECT_FALSE(queue.Pop(m));
  EXPECT_EQ(m, before);
}

TEST(ClientChannel, DeliversInOrderAndCountsWhatDidNotFit) {
  auto client = std::make_shared<FakeClient>();
  client->Hold(true);
  ClientChannel channel("c", 3, client->Deliver(client), nullptr);
  EXPECT_TRUE(channel.Offer(Entry("E0")));
  ASSERT_TRUE(client->WaitInDelivery());  // E0 in hand, the queue empty
  for (int i = 1; i <= 3; ++i) EXPECT_TRUE(channel.Offer(Entry("E" + std::to_string(i))));
  EXPECT_FALSE(channel.Offer(Entry("E4")));  // the newest is dropped: the queue keeps its order
  EXPECT_EQ(channel.GetCounts().dropped, 1u);
  client->Hold(false);
  ASSERT_TRUE(client->WaitReceived(4));
  EXPECT_TRUE(channel.Offer(Entry("E5")));
  ASSERT_TRUE(client->WaitReceived(5));
  ASSERT_TRUE(channel.Shutdown(10s));
  EXPECT_EQ(client->Received(), (std::vector<std::string>{"E0", "E1", "E2", "E3", "E5"}));
  EXPECT_EQ(channel.GetCounts().delivered, 5u);
}

TEST(ClientChannel, ClosesOnceWhenTheClientIsGoneAndCountsWhatItMissed) {
  auto client = std::make_shared<FakeClient>();
  client->goneAfter = 1;
  client->Hold(true);
  std::atomic<int> closed{0};
  std::promise<void> closedOnce;
  ClientChannel channel("c", 10, client->Deliver(client), [&] {
    if (++closed == 1) closedOnce.set_value();
  });
  for (int i = 0; i < 4; ++i) channel.Offer(Entry("E" + std::to_string(i)));
  client->Hold(false);
  ASSERT_EQ(closedOnce.get_future().wait_for(10s), std::future_status::ready);
  ASSERT_TRUE(channel.Shutdown(10s));
  EXPECT_TRUE(channel.IsClosed());
  EXPECT_EQ(closed.load(), 1);
  EXPECT_EQ(client->Received(), (std::vector<std::string>{"E0"}));
  EXPECT_EQ(channel.GetCounts().delivered, 1u);
  EXPECT_EQ(channel.GetCounts().dropped, 3u);  // the one in hand and the two waiting
  EXPECT_FALSE(channel.Offer(Entry("late")));
}

TEST(ClientChannel, ShutdownDoesNotWaitForeverForAClientThatDoesNotAnswer) {
  auto client = std::make_shared<FakeClient>();
  client->Hold(true);
  auto channel = std::make_unique<ClientChannel>("c", 10, client->Deliver(client), nullptr);
  channel->Offer(Entry("E0"));
  ASSERT_TRUE(client->WaitInDelivery());
  EXPECT_FALSE(channel->Shutdown(50ms));
  channel.reset();      // the worker was left behind with its own share of the state
  client->Hold(false);  // and ends on its own
}

TEST(ClientTable, AStuckClientHoldsUpNeitherTheOthersNorThePublisher) {
  std::vector<std::string> log;
  std::mutex logMutex;
  ClientTable table(4, [&](vyr::tools::LogLevel, const std::string& line) {
    std::lock_guard lock(logMutex);
    log.push_back(line);
  });
  auto stuck = std::make_shared<FakeClient>();
  auto fine = std::make_shared<FakeClient>();
  stuck->Hold(true);
  table.Add("stuck", stuck->Deliver(stuck));
  table.Add("fine\nname", fine->Deliver(fine));
  ASSERT_TRUE(table.WaitForClients(2, 1s));

  // One at a time, so that only the stuck client's queue runs full.
  for (int i = 0; i < 20; ++i) {
    table.Publish(Entry("E" + std::to_string(i)));
    ASSERT_TRUE(fine->WaitReceived(i + 1));
    if (i == 0) {
      ASSERT_TRUE(stuck->WaitInDelivery());
    }
  }
  EXPECT_EQ(fine->Received(), Codes(0, 20));
  // The stuck client holds one entry in hand and four queued; fifteen were dropped for it.
  EXPECT_EQ(table.GetTotals().dropped, 15u);

  stuck->Hold(false);
  ASSERT_TRUE(stuck->WaitReceived(5));
  table.Publish(Entry("E20"));
  ASSERT_TRUE(stuck->WaitReceived(6));
  EXPECT_EQ(stuck->Received(), (std::vector<std::string>{"E0", "E1", "E2", "E3", "E4", "E20"}));

  ASSERT_TRUE(table.Shutdown(10s));
  std::lock_guard lock(logMutex);
  const auto has = [&](const std::string& text) {
    return std::find(log.begin(), log.end(), text) != log.end();
  };
  EXPECT_TRUE(has("client 'fine\\nname' registered (2 connected)"));
  EXPECT_TRUE(has("client 'stuck': its queue of 4 entries is full; entries for it are dropped"));
  EXPECT_TRUE(has("client 'stuck': its queue has room again; 15 entries were dropped for it"));
  EXPECT_TRUE(has("client 'stuck' gone: 6 entries delivered, 15 dropped"));
}

TEST(ClientTable, TakesOutAClientWhoseConnectionIsGone) {
  std::vector<std::string> log;
  std::mutex logMutex;
  std::condition_variable logged;
  ClientTable table(100, [&](vyr::tools::LogLevel, const std::string& line) {
    std::lock_guard lock(logMutex);
    log.push_back(line);
    logged.notify_all();
  });
  auto dying = std::make_shared<FakeClient>();
  auto staying = std::make_shared<FakeClient>();
  dying->goneAfter = 2;
  dying->Hold(true);
  table.Add("dying", dying->Deliver(dying));
  const auto stayingChannel = table.Add("staying", staying->Deliver(staying));
  for (const auto& code : Codes(0, 5)) table.Publish(Entry(code));
  dying->Hold(false);
  {
    std::unique_lock lock(logMutex);
    ASSERT_TRUE(logged.wait_for(lock, 10s, [&] {
      return std::find(log.begin(), log.end(),
                       "client 'dying' gone: 2 entries delivered, 3 dropped") != log.end();
    }));
  }
  EXPECT_EQ(table.GetTotals().clients, 1u);
  ASSERT_TRUE(staying->WaitReceived(5));
  // A death notice closes a channel from outside, as the connection's handler does.
  stayingChannel.lock()->Close();
  {
    std::unique_lock lock(logMutex);
    ASSERT_TRUE(logged.wait_for(lock, 10s, [&] { return log.back() == "0 clients connected"; }));
  }
  const auto totals = table.GetTotals();
  EXPECT_EQ(totals.clients, 0u);
  EXPECT_EQ(totals.registered, 2u);
  EXPECT_EQ(totals.delivered, 7u);
  EXPECT_EQ(staying->Received(), Codes(0, 5));
}

// A death notice can close a channel while its worker is inside a delivery; what that delivery
// ends in (received, or lost with the client) is counted after the reaper took the channel out
// of the table, and must still reach the totals that the heartbeat and the last log line show.
TEST(ClientTable, TheTotalsKeepWhatAClientGotOrMissedAfterItsDeathNotice) {
  for (const bool delivered : {true, false}) {
    SCOPED_TRACE(delivered ? "the entry in hand arrives" : "the entry in hand is lost");
    std::vector<std::string> log;
    std::mutex logMutex;
    std::condition_variable logged;
    ClientTable table(100, [&](vyr::tools::LogLevel, const std::string& line) {
      std::lock_guard lock(logMutex);
      log.push_back(line);
      logged.notify_all();
    });
    auto client = std::make_shared<FakeClient>();
    if (!delivered) client->goneAfter = 0;
    client->Hold(true);
    const auto channel = table.Add("dying", client->Deliver(client));
    for (const auto& code : Codes(0, 3)) table.Publish(Entry(code));
    ASSERT_TRUE(client->WaitInDelivery());
    channel.lock()->Close();  // E1 and E2 are dropped; E0 is in hand
    // Lets the reaper take the closed channel out and wait for its worker.
    std::this_thread::sleep_for(100ms);
    client->Hold(false);
    {
      std::unique_lock lock(logMutex);
      ASSERT_TRUE(logged.wait_for(lock, 10s, [&] { return log.back() == "0 clients connected"; }));
    }
    const auto totals = table.GetTotals();
    EXPECT_EQ(totals.delivered, delivered ? 1u : 0u);
    EXPECT_EQ(totals.dropped, delivered ? 2u : 3u);
  }
}

}  // namespace

namespace {

// A registration that races with shutdown once closed its channel under the table's lock,
// which the closing channel takes again.
TEST(ClientTable, ARegistrationAfterShutdownIsRefusedWithoutHanging) {
  std::vector<std::string> log;
  ClientTable table(10,
                    [&](vyr::tools::LogLevel, const std::string& line) { log.push_back(line); });
  ASSERT_TRUE(table.Shutdown(1s));
  auto client = std::make_shared<FakeClient>();
  EXPECT_TRUE(table.Add("late", client->Deliver(client)).expired());
  table.Publish(Entry("E0"));
  EXPECT_TRUE(client->Received().empty());
  EXPECT_EQ(log.back(), "client 'late' refused: the service is stopping");
  EXPECT_EQ(table.GetTotals().registered, 0u);
}

}  // namespace

namespace {

TEST(ClientChannel, FinishingDeliversWhatIsQueuedAndTakesNothingNew) {
  auto client = std::make_shared<FakeClient>();
  client->Hold(true);
  ClientChannel channel("c", 10, client->Deliver(client), nullptr);
  for (const auto& code : Codes(0, 3)) channel.Offer(Entry(code));
  ASSERT_TRUE(client->WaitInDelivery());
  channel.BeginFinish();
  EXPECT_FALSE(channel.Offer(Entry("late")));
  client->Hold(false);
  ASSERT_TRUE(channel.Shutdown(10s));
  EXPECT_EQ(client->Received(), Codes(0, 3));
  EXPECT_EQ(channel.GetCounts().dropped, 0u);
  EXPECT_FALSE(channel.IsClosed());
}

}  // namespace
