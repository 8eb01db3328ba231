// Delivery in zorvane-logd: the error queue, one client's channel with its window and its log
// of drops, and the table that fans entries out to all clients without letting one slow,
// stopped or dead client hold up the others, and without a thread per client.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "clientchannel.h"
#include "clienttable.h"
#include "durablefeed.h"
#include "errorqueue.h"
#include "journal.h"
#include "temp_dir.h"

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

// A scriptable client behind a channel's send function: records what was sent to it, holds
// each completion until the test answers it (or answers at once when told to), and can refuse
// or throw. Shared by reference, since completions may outlive the test body's objects.
struct FakeClient {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> sent;                       // guarded by mutex
  std::vector<ClientChannel::Completion> completions;  // guarded by mutex; empty once run
  std::vector<std::string> received;                   // guarded by mutex; completed with true
  bool answerAtOnce = false;                           // guarded by mutex
  bool refuse = false;                                 // guarded by mutex
  bool fail = false;                                   // guarded by mutex

  ClientChannel::Send Send(std::shared_ptr<FakeClient> self) {
    return [self](const zv::LogMessage& m, ClientChannel::Completion done) {
      std::unique_lock lock(self->mutex);
      if (self->fail) throw std::runtime_error("broken\nclient");
      if (self->refuse) return false;
      self->sent.push_back(m.getErrorCode());
      self->changed.notify_all();
      if (self->answerAtOnce) {
        self->received.push_back(m.getErrorCode());
        self->completions.emplace_back();
        lock.unlock();
        done(true);
        return true;
      }
      self->completions.push_back(std::move(done));
      return true;
    };
  }
  // Completes entry `index` (in the order sent).
  void Answer(std::size_t index, bool delivered) {
    ClientChannel::Completion done;
    {
      std::lock_guard lock(mutex);
      done = std::move(completions.at(index));
      completions[index] = nullptr;
      if (delivered) received.push_back(sent.at(index));
    }
    if (done) done(delivered);
  }
  // Completes everything held, also what is sent meanwhile, until nothing is held.
  void AnswerAll(bool delivered = true) {
    for (std::size_t i = 0;; ++i) {
      {
        std::lock_guard lock(mutex);
        if (i >= completions.size()) return;
        if (!completions[i]) continue;
      }
      Answer(i, delivered);
    }
  }
  void Set(bool FakeClient::*flag, bool on) {
    std::lock_guard lock(mutex);
    this->*flag = on;
  }
  bool WaitSent(std::size_t n) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 10s, [&] { return sent.size() >= n; });
  }
  std::vector<std::string> Sent() {
    std::lock_guard lock(mutex);
    return sent;
  }
  std::vector<std::string> Received() {
    std::lock_guard lock(mutex);
    return received;
  }
};

// The lines a channel or table logs.
struct Lines {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> lines;
  vyr::tools::Logger Function() {
    return [this](vyr::tools::LogLevel, const std::string& line) {
      std::lock_guard lock(mutex);
      lines.push_back(line);
      changed.notify_all();
    };
  }
  std::vector<std::string> Get() {
    std::lock_guard lock(mutex);
    return lines;
  }
  bool Has(const std::string& text) {
    std::lock_guard lock(mutex);
    return std::find(lines.begin(), lines.end(), text) != lines.end();
  }
  bool WaitFor(const std::string& text) {
    std::unique_lock lock(mutex);
    return changed.wait_for(
        lock, 10s, [&] { return std::find(lines.begin(), lines.end(), text) != lines.end(); });
  }
};

ClientChannel::Settings Sized(std::size_t capacity, std::size_t window) {
  ClientChannel::Settings settings;
  settings.capacity = capacity;
  settings.window = window;
  return settings;
}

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

#if defined(__linux__)
long ThreadsOfThisProcess() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stol(line.substr(8));
  }
  return -1;
}
#endif

TEST(ClientChannel, KeepsAWindowInFlightAndAcknowledgesInOrder) {
  auto client = std::make_shared<FakeClient>();
  std::vector<std::uint64_t> acks;
  ClientChannel::Hooks hooks;
  hooks.acknowledged = [&](std::uint64_t seq) { acks.push_back(seq); };
  auto channel =
      std::make_shared<ClientChannel>("'c'", Sized(4, 3), client->Send(client), nullptr, hooks);
  for (int i = 0; i < 10; ++i) {
    // Three on their way and four queued; the newest are dropped: what is sent keeps its order.
    EXPECT_EQ(channel->Offer(Entry("E" + std::to_string(i)), 100 + i), i < 7) << i;
  }
  EXPECT_EQ(client->Sent(), Codes(0, 3));
  auto counts = channel->GetCounts();
  EXPECT_EQ(counts.inFlight, 3u);
  EXPECT_EQ(counts.pending, 4u);
  EXPECT_EQ(counts.dropped, 3u);

  client->Answer(2, true);  // out of order: held until E0 and E1 settle
  EXPECT_TRUE(acks.empty());
  EXPECT_EQ(client->Sent().size(), 3u);
  client->Answer(0, true);
  EXPECT_EQ(acks, (std::vector<std::uint64_t>{100}));
  EXPECT_EQ(client->Sent(), Codes(0, 4));
  client->Answer(1, true);
  EXPECT_EQ(acks, (std::vector<std::uint64_t>{100, 101, 102}));
  EXPECT_EQ(client->Sent(), Codes(0, 6));
  client->AnswerAll();
  EXPECT_EQ(client->Sent(), Codes(0, 7));
  EXPECT_EQ(acks, (std::vector<std::uint64_t>{100, 101, 102, 103, 104, 105, 106}));
  EXPECT_TRUE(channel->Offer(Entry("E10")));
  client->AnswerAll();
  counts = channel->GetCounts();
  EXPECT_EQ(counts.delivered, 8u);
  EXPECT_EQ(counts.dropped, 3u);
  EXPECT_EQ(counts.inFlight + counts.pending, 0u);
  EXPECT_TRUE(channel->Shutdown(1s));
}

// A client slower than its source: one line when its queue runs full and one when the stretch
// of drops ends (the queue drained to half), not a pair per entry; a stretch sooner than the
// floor after the last one told is counted into the next one told.
TEST(ClientChannel, LogsTheDropsOfASlowClientByStretch) {
  auto client = std::make_shared<FakeClient>();
  Lines log;
  auto now = std::chrono::steady_clock::time_point{} + 1h;
  ClientChannel::Settings settings = Sized(10, 1);
  settings.logFloor = 5s;
  settings.now = [&] { return now; };
  auto channel = std::make_shared<ClientChannel>("'slow'", settings, client->Send(client),
                                                 log.Function(), ClientChannel::Hooks{});
  const std::string full =
      "client 'slow': its queue of 10 entries is full; entries for it are dropped";
  int next = 0;
  const auto offer = [&](int n) {
    for (int i = 0; i < n; ++i) channel->Offer(Entry("E" + std::to_string(next++)));
  };
  std::size_t answered = 0;
  const auto answer = [&](int n) {
    for (int i = 0; i < n; ++i) client->Answer(answered++, true);
  };

  offer(31);  // one on its way, ten queued, twenty dropped
  EXPECT_EQ(log.Get(), std::vector<std::string>{full});
  answer(5);  // six queued: not yet half
  EXPECT_EQ(log.Get().size(), 1u);
  answer(1);
  EXPECT_EQ(log.Get(),
            (std::vector<std::string>{full,
                                      "client 'slow': its queue has room again; 20 entries were "
                                      "dropped for it"}));

  // Two offered for each one answered, for long: the queue stays full, entries are dropped
  // one by one, and nothing more is logged within the floor.
  for (int round = 0; round < 200; ++round) {
    offer(2);
    answer(1);
  }
  EXPECT_EQ(log.Get().size(), 2u);
  const auto droppedSoFar = channel->GetCounts().dropped;
  EXPECT_EQ(droppedSoFar, 20u + 200u - 5u);  // the queue had five free places
  // Drained, the last one in flight answered too: that stretch was not told.
  answer(static_cast<int>(channel->GetCounts().pending) + 1);
  EXPECT_EQ(log.Get().size(), 2u);

  now += 6s;
  offer(12);  // one on its way, ten queued, one dropped: told again
  answer(6);
  const auto lines = log.Get();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[2], full);
  EXPECT_EQ(lines[3],
            "client 'slow': its queue has room again; 196 entries were dropped for it in 2 "
            "stretches");
  client->AnswerAll();
  EXPECT_EQ(channel->GetCounts().dropped, droppedSoFar + 1);
}

// Sources far faster than their client, with the client answering on a thread of its own: the
// offers that a running stretch drops without the channel's lock are counted exactly, into the
// channel's counts and into the lines that end the stretches, while the queue drains and fills
// around them and two threads offer at once; what arrives keeps each source's order.
TEST(ClientChannel, DropsCountedBesideDeliveriesOnOtherThreadsAddUpExactly) {
  auto client = std::make_shared<FakeClient>();
  Lines log;
  ClientChannel::Settings settings = Sized(64, 8);
  settings.logFloor = std::chrono::steady_clock::duration::zero();  // every stretch told
  auto channel = std::make_shared<ClientChannel>("'c'", settings, client->Send(client),
                                                 log.Function(), ClientChannel::Hooks{});
  constexpr int kSources = 2;
  constexpr int kEach = 50'000;
  std::atomic<int> offering{kSources};
  std::thread answerer([&] {
    while (offering.load() > 0 || channel->GetCounts().inFlight > 0) client->AnswerAll();
  });
  std::atomic<std::uint64_t> refused{0};
  std::vector<std::thread> sources;
  for (int source = 0; source < kSources; ++source) {
    sources.emplace_back([&, source] {
      for (int i = 0; i < kEach; ++i) {
        if (!channel->Offer(Entry(std::to_string(source) + ":" + std::to_string(i)))) ++refused;
        if (i % 1000 == 0) std::this_thread::yield();  // let the answerer drain a little
      }
      while (channel->GetCounts().pending > 0) std::this_thread::sleep_for(1ms);
      --offering;
    });
  }
  for (auto& t : sources) t.join();
  answerer.join();

  const auto counts = channel->GetCounts();
  EXPECT_EQ(counts.dropped, refused.load());
  EXPECT_EQ(counts.delivered + counts.dropped, std::uint64_t{kSources * kEach});
  ASSERT_GT(refused.load(), 0u);  // the test is about drops: the sources must outrun the client
  const auto received = client->Received();
  ASSERT_EQ(received.size(), counts.delivered);
  int last[kSources] = {-1, -1};
  for (const auto& code : received) {
    const int source = code[0] - '0';
    const int i = std::stoi(code.substr(2));
    ASSERT_LT(last[source], i) << code;
    last[source] = i;
  }
  // Every stretch ended (the queue is empty): the ends name every drop, once.
  std::uint64_t told = 0;
  const std::string prefix = "client 'c': its queue has room again; ";
  for (const auto& line : log.Get()) {
    if (line.rfind(prefix, 0) == 0) told += std::stoull(line.substr(prefix.size()));
  }
  EXPECT_EQ(told, refused.load());
  EXPECT_TRUE(channel->Shutdown(1s));
}

TEST(ClientTable, AClientThatStopsAnsweringInItsWindowHoldsUpNeitherTheOthersNorThePublisher) {
  Lines log;
  ClientTable table(Sized(4, 3), log.Function());
  auto stuck = std::make_shared<FakeClient>();
  auto fine = std::make_shared<FakeClient>();
  fine->Set(&FakeClient::answerAtOnce, true);
  table.Add("stuck", stuck->Send(stuck));
  table.Add("fine\nname", fine->Send(fine));
  ASSERT_TRUE(table.WaitForClients(2, 1s));

  for (int i = 0; i < 20; ++i) {
    table.Publish(Entry("E" + std::to_string(i)));
    // It answers the first two of its window, then no more.
    if (i == 2) {
      stuck->Answer(0, true);
      stuck->Answer(1, true);
    }
  }
  EXPECT_EQ(fine->Received(), Codes(0, 20));
  // Three in flight (E2 to E4), four queued (E5 to E8), eleven dropped.
  EXPECT_EQ(stuck->Sent(), Codes(0, 5));
  EXPECT_EQ(table.GetTotals().dropped, 11u);
  EXPECT_EQ(table.GetTotals().delivered, 22u);

  stuck->AnswerAll();
  EXPECT_EQ(stuck->Sent(), Codes(0, 9));
  table.Publish(Entry("E20"));
  stuck->AnswerAll();
  EXPECT_EQ(stuck->Received(), (std::vector<std::string>{"E0", "E1", "E2", "E3", "E4", "E5", "E6",
                                                         "E7", "E8", "E20"}));
  ASSERT_TRUE(table.Shutdown(10s));
  EXPECT_TRUE(log.Has("client 'fine\\nname' registered (2 connected)"));
  EXPECT_TRUE(
      log.Has("client 'stuck': its queue of 4 entries is full; entries for it are dropped"));
  EXPECT_TRUE(log.Has("client 'stuck': its queue has room again; 11 entries were dropped for it"));
  EXPECT_TRUE(log.Has("client 'stuck' gone: 10 entries delivered, 11 dropped"));
}

#if defined(__linux__)
TEST(ClientTable, ClientsCostNoThreads) {
  Lines log;
  ClientTable table(Sized(100, 32), log.Function());
  const long before = ThreadsOfThisProcess();
  std::vector<std::shared_ptr<FakeClient>> clients;
  for (int i = 0; i < 500; ++i) {
    clients.push_back(std::make_shared<FakeClient>());
    table.Add("c" + std::to_string(i), clients.back()->Send(clients.back()));
  }
  for (int i = 0; i < 10; ++i) table.Publish(Entry("E" + std::to_string(i)));
  EXPECT_EQ(ThreadsOfThisProcess(), before);
  for (auto& client : clients) {
    client->AnswerAll();
    EXPECT_EQ(client->Sent(), Codes(0, 10));
  }
  EXPECT_EQ(table.GetTotals().delivered, 5000u);
}
#endif

TEST(ClientTable, TakesOutAClientWhoseConnectionIsGoneOnceItsWindowSettled) {
  Lines log;
  ClientTable table(Sized(100, 3), log.Function());
  auto dying = std::make_shared<FakeClient>();
  auto staying = std::make_shared<FakeClient>();
  staying->Set(&FakeClient::answerAtOnce, true);
  table.Add("dying", dying->Send(dying));
  const auto stayingChannel = table.Add("staying", staying->Send(staying));
  for (const auto& code : Codes(0, 5)) table.Publish(Entry(code));
  dying->Answer(0, true);
  dying->Answer(2, true);   // arrived, but after E1, which did not: counted as delivered
  dying->Answer(1, false);  // the connection is gone: E3 in flight, E4 queued
  EXPECT_EQ(table.GetTotals().clients, 1u);
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(log.Has("client 'dying' gone: 2 entries delivered, 3 dropped"));
  dying->Answer(3, false);
  ASSERT_TRUE(log.WaitFor("client 'dying' gone: 2 entries delivered, 3 dropped"));
  ASSERT_TRUE(log.WaitFor("1 client connected"));
  EXPECT_EQ(dying->Sent(), Codes(0, 4));
  // A death notice closes a channel from outside, as the connection's handler does.
  stayingChannel.lock()->Close();
  ASSERT_TRUE(log.WaitFor("0 clients connected"));
  const auto totals = table.GetTotals();
  EXPECT_EQ(totals.clients, 0u);
  EXPECT_EQ(totals.registered, 2u);
  EXPECT_EQ(totals.delivered, 7u);
  EXPECT_EQ(totals.dropped, 3u);
  EXPECT_EQ(staying->Received(), Codes(0, 5));
}

// The runtime refuses a call at its bound of outstanding calls; a channel with nothing in
// flight then has no completion to resume it, so the table does, and the entries keep their
// order. Resumed with a client that answers at once, thousands of queued entries go out
// without the completions nesting.
TEST(ClientTable, AChannelThatTheRuntimeRefusedIsResumedInOrder) {
  Lines log;
  ClientTable table(Sized(10000, 4), log.Function());
  auto client = std::make_shared<FakeClient>();
  client->Set(&FakeClient::refuse, true);
  table.Add("refused", client->Send(client));
  for (const auto& code : Codes(0, 5000)) table.Publish(Entry(code));
  EXPECT_TRUE(client->Sent().empty());
  client->Set(&FakeClient::answerAtOnce, true);
  client->Set(&FakeClient::refuse, false);
  ASSERT_TRUE(client->WaitSent(5000));
  EXPECT_EQ(client->Sent(), Codes(0, 5000));
  ASSERT_TRUE(table.Shutdown(10s));
  EXPECT_EQ(table.GetTotals().delivered, 5000u);
}

// The runtime's bound of outstanding calls shared by two clients, one call at a time: a
// completion of the busy client hands the freed slot to the refused one before the busy one
// sends its next entry, so that the refused client is not left waiting while the other has
// entries to send.
TEST(ClientTable, AFreedSlotGoesToTheClientRefusedLongest) {
  Lines log;
  ClientTable table(Sized(100, 4), log.Function());
  struct Slots {
    std::mutex mutex;
    int free = 1;
  };
  auto slots = std::make_shared<Slots>();
  const auto bounded = [slots](ClientChannel::Send send) {
    return [slots, send](const zv::LogMessage& m, ClientChannel::Completion done) {
      {
        std::lock_guard lock(slots->mutex);
        if (slots->free == 0) return false;
        --slots->free;
      }
      return send(m, [slots, done](bool delivered) {
        {
          std::lock_guard lock(slots->mutex);
          ++slots->free;
        }
        done(delivered);
      });
    };
  };
  auto busy = std::make_shared<FakeClient>();
  auto waiting = std::make_shared<FakeClient>();
  table.Add("busy", bounded(busy->Send(busy)));
  table.Add("waiting", bounded(waiting->Send(waiting)));
  for (const auto& code : Codes(0, 3)) table.Publish(Entry(code));
  EXPECT_EQ(busy->Sent(), Codes(0, 1));
  EXPECT_TRUE(waiting->Sent().empty());
  busy->Answer(0, true);
  EXPECT_EQ(waiting->Sent(), Codes(0, 1));
  EXPECT_EQ(busy->Sent(), Codes(0, 1));
  waiting->Answer(0, true);
  EXPECT_EQ(busy->Sent(), Codes(0, 2));
  EXPECT_EQ(waiting->Sent(), Codes(0, 1));
  for (int i = 0; i < 10 && (busy->Sent().size() < 3 || waiting->Sent().size() < 3); ++i) {
    busy->AnswerAll();
    waiting->AnswerAll();
  }
  EXPECT_EQ(busy->Sent(), Codes(0, 3));
  EXPECT_EQ(waiting->Sent(), Codes(0, 3));
  busy->AnswerAll();
  waiting->AnswerAll();
  ASSERT_TRUE(table.Shutdown(10s));
}

TEST(ClientChannel, ASendThatThrowsClosesTheChannel) {
  auto client = std::make_shared<FakeClient>();
  Lines log;
  int changed = 0;
  ClientChannel::Hooks hooks;
  hooks.changed = [&] { ++changed; };
  auto channel = std::make_shared<ClientChannel>("'c'", Sized(10, 1), client->Send(client),
                                                 log.Function(), hooks);
  channel->Offer(Entry("E0"));
  client->Set(&FakeClient::fail, true);
  channel->Offer(Entry("E1"));
  channel->Offer(Entry("E2"));
  client->Answer(0, true);  // E1 is tried and fails
  EXPECT_TRUE(channel->IsClosed());
  EXPECT_TRUE(channel->IsSettled());
  EXPECT_GE(changed, 1);
  EXPECT_EQ(log.Get(), std::vector<std::string>{"client 'c': a delivery failed: broken\\nclient"});
  EXPECT_EQ(channel->GetCounts().delivered, 1u);
  EXPECT_EQ(channel->GetCounts().dropped, 2u);
  EXPECT_FALSE(channel->Offer(Entry("late")));
}

TEST(ClientChannel, FinishingDeliversWhatIsQueuedAndTakesNothingNew) {
  auto client = std::make_shared<FakeClient>();
  auto channel = std::make_shared<ClientChannel>("'c'", Sized(10, 1), client->Send(client), nullptr,
                                                 ClientChannel::Hooks{});
  for (const auto& code : Codes(0, 3)) channel->Offer(Entry(code));
  channel->BeginFinish();
  EXPECT_FALSE(channel->Offer(Entry("late")));
  std::thread answering([&] {
    for (std::size_t i = 0; i < 3; ++i) {
      ASSERT_TRUE(client->WaitSent(i + 1));
      client->Answer(i, true);
    }
  });
  EXPECT_TRUE(channel->Shutdown(10s));
  answering.join();
  EXPECT_EQ(client->Received(), Codes(0, 3));
  EXPECT_EQ(channel->GetCounts().dropped, 0u);
  EXPECT_FALSE(channel->IsClosed());
}

// A client that does not answer keeps its window until its connection ends; shutdown waits
// for it only the time it is given.
TEST(ClientChannel, ShutdownDoesNotWaitForeverForAClientThatDoesNotAnswer) {
  auto client = std::make_shared<FakeClient>();
  auto channel = std::make_shared<ClientChannel>("'c'", Sized(10, 2), client->Send(client), nullptr,
                                                 ClientChannel::Hooks{});
  for (const auto& code : Codes(0, 5)) channel->Offer(Entry(code));
  EXPECT_FALSE(channel->Shutdown(50ms));
  auto counts = channel->GetCounts();
  EXPECT_EQ(counts.inFlight, 2u);
  EXPECT_EQ(counts.dropped, 3u);
  std::weak_ptr<ClientChannel> weak = channel;
  channel.reset();  // the entries in flight keep it
  EXPECT_FALSE(weak.expired());
  client->AnswerAll(false);
  EXPECT_TRUE(weak.expired());
}

TEST(ClientTable, ARegistrationAfterShutdownIsRefusedWithoutHanging) {
  Lines log;
  ClientTable table(10, log.Function());
  ASSERT_TRUE(table.Shutdown(1s));
  auto client = std::make_shared<FakeClient>();
  EXPECT_TRUE(table.Add("late", client->Send(client)).expired());
  table.Publish(Entry("E0"));
  EXPECT_TRUE(client->Sent().empty());
  EXPECT_EQ(log.Get().back(), "client 'late' refused: the service is stopping");
  EXPECT_EQ(table.GetTotals().registered, 0u);
}

// A durable client that is behind at the stop, with most of its backlog in the journal and not
// in its queue: the stop gives it the drain time for all of it, not only for what is queued.
// A journal in `dir` that never syncs, logging to `log` (which outlives it).
auto OpenJournal(const vyr::testing::TempDir& dir, Lines& log) {
  vyr::tools::JournalSettings settings;
  settings.dir = std::filesystem::path(dir.path()) / "journal";
  settings.fsync = vyr::tools::FsyncPolicy::Never;
  return vyr::tools::Journal::Open(settings, log.Function());
}

TEST(ClientTable, AStopDrainsADurableClientsBacklogFromTheJournal) {
  const vyr::testing::TempDir dir;
  {
    Lines log;
    auto journal = OpenJournal(dir, log);
    for (const auto& code : Codes(0, 50)) ASSERT_TRUE(journal->Append(Entry(code)));

    ClientTable table(Sized(10, 2), log.Function());
    auto client = std::make_shared<FakeClient>();
    // The client is to get all 50; its queue holds 10, so the feed keeps 5 there at most.
    auto feed = std::make_shared<vyr::tools::DurableFeed>(*journal, 1, 10);
    std::vector<std::uint64_t> acknowledged;
    std::weak_ptr<vyr::tools::DurableFeed> weak = feed;
    const auto channel = table.Add(
        "durable", client->Send(client),
        [&acknowledged, weak](std::uint64_t seq) {
          if (seq != 0) acknowledged.push_back(seq);
          if (const auto f = weak.lock()) f->Pump();
        },
        true);
    feed->Attach(channel);
    feed->Start();
    ASSERT_TRUE(client->WaitSent(2));
    // The feed keeps at most half the queue filled; the other 43 are only in the journal.
    EXPECT_EQ(channel.lock()->GetCounts().pending, 5u);

    std::atomic<bool> stopped{false};
    std::thread answering([&] {
      while (!stopped.load()) {
        client->AnswerAll();
        std::this_thread::sleep_for(1ms);
      }
    });
    EXPECT_TRUE(table.Shutdown(5s));
    stopped.store(true);
    answering.join();
    auto received = client->Received();
    ASSERT_FALSE(received.empty());
    EXPECT_EQ(received.front(), vyr::tools::kResumeCode);
    received.erase(received.begin());
    EXPECT_EQ(received, Codes(0, 50));
    std::vector<std::uint64_t> all(50);
    for (std::uint64_t i = 0; i < 50; ++i) all[i] = i + 1;
    EXPECT_EQ(acknowledged, all);
    EXPECT_EQ(table.GetTotals().dropped, 0u);
  }
}

TEST(DurableFeed, ALiveEntryTheJournalCouldNotKeepReachesTheClientWhileAcknowledgementsPump) {
  // An acknowledgement pumps the feed on the completion's thread. A pump that came while the
  // feed was Live made the entry offered in that moment go back to the journal, which has no
  // entry the journal could not keep (a full disk): the live client got a LOGD-GAP instead.
  const vyr::testing::TempDir dir;
  Lines log;
  auto journal = OpenJournal(dir, log);
  ClientTable table(Sized(1000, 32), log.Function());
  auto client = std::make_shared<FakeClient>();
  client->Set(&FakeClient::answerAtOnce, true);
  auto feed = std::make_shared<vyr::tools::DurableFeed>(*journal, journal->NextSeq(), 1000);
  std::weak_ptr<vyr::tools::DurableFeed> weak = feed;
  const auto channel = table.Add(
      "durable", client->Send(client),
      [weak](std::uint64_t) {
        if (const auto f = weak.lock()) f->Pump();
      },
      true);
  feed->Attach(channel);
  feed->Start();
  ASSERT_TRUE(client->WaitSent(1));  // LOGD-RESUME, and the feed is Live
  // Acknowledgements of other entries, as completions on the runtime's threads bring them.
  std::atomic<bool> stop{false};
  std::thread acknowledging([&] {
    while (!stop.load()) feed->Pump();
  });
  constexpr int kEntries = 2000;
  for (const auto& code : Codes(0, kEntries)) {
    const auto seq = journal->Skip();  // not kept, as on a full disk, but numbered
    ASSERT_TRUE(seq.has_value());
    feed->OnLive(std::make_shared<const zv::LogMessage>(Entry(code)), *seq);
  }
  stop.store(true);
  acknowledging.join();
  auto received = client->Received();
  ASSERT_FALSE(received.empty());
  EXPECT_EQ(received.front(), vyr::tools::kResumeCode);
  received.erase(received.begin());
  EXPECT_EQ(received, Codes(0, kEntries));
  EXPECT_TRUE(table.Shutdown(5s));
}

}  // namespace
