// zorvane-logd's IZorvane implementation in one process: what the service answers and
// delivers, and how its log lines look.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "held_calls_connection.h"
#include "logjson.h"
#include "logservice.h"
#include "logwriter.h"
#include "vyr/iface/datetime/datetime.h"
#include "vyr/iface/zorvane/interfacebrokers.h"
#include "vyr/iface/zorvane/zorvaneproxy.h"

namespace {

namespace zv = vyr::iface::zorvane;
using namespace std::chrono_literals;

// Sets only the type and the code, so two calls with the same arguments give equal messages; the
// tests compare what was delivered with a freshly made entry.
zv::LogMessage Entry(const std::string& code, zv::LogType type) {
  zv::LogMessage m;
  m.setType(type);
  m.setErrorCode(code);
  return m;
}

// Keeps what is delivered to it. Deliveries come from a worker's thread while the test reads, so
// the mutex guards the list and the condition variable wakes the waiting test.
class RecordingClient final : public zv::IMonitorClient {
 public:
  void deliverLogMessage(const zv::LogMessage& message) override {
    std::lock_guard lock(mutex_);
    received_.push_back(message);
    changed_.notify_all();
  }
  // Returns a copy of all that has come once there are at least n messages, or after 10 seconds
  // with however many there are. A timeout is not told apart, so a caller has to check the size or
  // the content.
  std::vector<zv::LogMessage> WaitFor(std::size_t n) {
    std::unique_lock lock(mutex_);
    // The condition is tested before the first wait, so messages that came before this call are
    // not missed.
    changed_.wait_for(lock, 10s, [&] { return received_.size() >= n; });
    return received_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<zv::LogMessage> received_;
};

// Collects the service's log lines without their level. The function it hands out points back to
// this object, so a Log has to outlive the service that uses it; the tests declare it first, so
// that it is destroyed last.
struct Log {
  std::mutex mutex;
  std::vector<std::string> lines;
  vyr::tools::LogService::Logger Function() {
    return [this](vyr::tools::LogLevel, const std::string& line) {
      std::lock_guard lock(mutex);
      lines.push_back(line);
    };
  }
};

TEST(LogService, DeliversEveryEntryAndQueuesTheErrors) {
  Log log;
  auto service = std::make_shared<vyr::tools::LogService>(100, 100, log.Function());
  auto a = std::make_shared<RecordingClient>();
  auto b = std::make_shared<RecordingClient>();
  service->registerMonitorClient(a, "a");
  service->registerMonitorClient(b, "b");
  // A null client is refused with a log line and takes no place in the table: the heartbeat below
  // still tells of 2 clients.
  service->registerMonitorClient(nullptr, "nobody");
  const zv::LogType types[] = {zv::LOGTYPE_WAR, zv::LOGTYPE_ORE,   zv::LOGTYPE_MRE,
                               zv::LOGTYPE_PE,  zv::LOGTYPE_MORPE, zv::LOGTYPE_EVENT};
  // The index ties code and type together: E1 to E4 have the four error types, while E0 (WAR) and
  // E5 (EVENT) are delivered but must not enter the error queue.
  for (int i = 0; i < 6; ++i) service->Accept(Entry("E" + std::to_string(i), types[i]));

  for (const auto& client : {a, b}) {
    const auto got = client->WaitFor(6);
    ASSERT_EQ(got.size(), 6u);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(got[i], Entry("E" + std::to_string(i), types[i]));
  }
  zv::LogMessage error;
  std::vector<std::string> errors;
  while (service->getNextControllerError(error)) errors.push_back(error.getErrorCode());
  EXPECT_EQ(errors, (std::vector<std::string>{"E1", "E2", "E3", "E4"}));
  EXPECT_EQ(error.getErrorCode(), "E4");  // the false answer left it alone

  // A client's worker counts an entry as delivered once the client's call returned, which may
  // be just after the client saw it: the heartbeat's counts are checked once all are counted.
  for (int i = 0; i < 1000 && service->Clients().GetTotals().delivered < 12; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The heartbeat goes to the clients as a seventh message. Its text holds the counts from before
  // it was sent: 6 accepted and 2 * 6 = 12 delivered, without itself.
  service->signalServer();
  const auto heartbeat = a->WaitFor(7).back();
  EXPECT_EQ(heartbeat.getType(), zv::LOGTYPE_EVENT);
  EXPECT_EQ(heartbeat.getErrorCode(), "LOGD-HEARTBEAT");
  EXPECT_EQ(heartbeat.getOrDefaultErrorMessage(""),
            "clients: 2, entries accepted: 6, delivered: 12, dropped: 0; errors left in the "
            "queue: 0 (queued in all: 4, taken: 4, dropped: 0)");
  EXPECT_EQ(b->WaitFor(7).back(), heartbeat);

  // The shutdown comes before the lock, since a log line written meanwhile needs the same mutex.
  ASSERT_TRUE(service->Clients().Shutdown(10s));
  std::lock_guard lock(log.mutex);
  EXPECT_NE(std::find(log.lines.begin(), log.lines.end(),
                      "refused a registration without a client object (name 'nobody')"),
            log.lines.end());
}

// A remote client whose connection is lost while entries are in flight to it: each of them
// completes once, with the empty reply, and counts as dropped with those still queued; the
// client leaves the table and nothing more is sent to it.
TEST(LogService, ALostConnectionEndsTheWindowInFlightOnce) {
  Log log;
  vyr::tools::ClientChannel::Settings delivery;
  delivery.capacity = 100;
  // At most three calls may be unanswered at a time; further entries wait in the client's queue.
  delivery.window = 3;
  auto service = std::make_shared<vyr::tools::LogService>(delivery, 10, log.Function());
  auto connection = std::make_shared<vyr::testing::HeldCallsConnection>(true, 3);
  const auto brokers = zv::MakeInterfaceBrokers();
  // The cast gives null if the broker makes another kind of proxy, and a null client would be
  // refused, so the call counts below would fail.
  service->registerMonitorClient(
      std::dynamic_pointer_cast<zv::MonitorClientProxy>(
          brokers->zorvaneBroker->makeMonitorClientProxy(7, connection, brokers)),
      "remote");
  for (int i = 0; i < 5; ++i) service->Accept(Entry("E" + std::to_string(i), zv::LOGTYPE_WAR));
  // Of the five entries three are sent and two stay queued. The count is checked without waiting,
  // so the calls must have gone out by the time Accept returns.
  EXPECT_EQ(connection->CallCount(), 3u);
  EXPECT_EQ(connection->Streams(), (std::vector<std::uint64_t>{8, 8, 8}));
  // One answer counts one entry as delivered and frees one place in the window, so the fourth
  // entry goes out and the fifth stays queued.
  connection->Answer(0, true);
  EXPECT_EQ(connection->CallCount(), 4u);

  // Three calls are unanswered and one entry is queued at this point, which makes the 4 dropped;
  // with the 1 delivered, all five entries are accounted for.
  connection->Disconnect();
  EXPECT_EQ(connection->Held(), 0u);
  const auto gone = "client 'remote' gone: 1 entry delivered, 4 dropped";
  // The client may leave the table a little after Disconnect returns, so this waits up to 1000 *
  // 10 ms for it.
  for (int i = 0; i < 1000 && service->Clients().GetTotals().clients > 0; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  // With no client left this entry makes no call and is not counted as dropped either: the total
  // stays at 4.
  service->Accept(Entry("late", zv::LOGTYPE_WAR));
  EXPECT_EQ(connection->CallCount(), 4u);
  const auto totals = service->Clients().GetTotals();
  EXPECT_EQ(totals.clients, 0u);
  EXPECT_EQ(totals.delivered, 1u);
  EXPECT_EQ(totals.dropped, 4u);
  ASSERT_TRUE(service->Clients().Shutdown(10s));
  std::lock_guard lock(log.mutex);
  EXPECT_NE(std::find(log.lines.begin(), log.lines.end(), gone), log.lines.end());
}

}  // namespace

namespace {

using vyr::tools::LogLevel;
using vyr::tools::LogWriter;

// The time is passed in, so the whole line can be compared. The journal form has neither time nor
// program name, only the syslog priority in angle brackets: 6 for info, 4 for warning, 3 for
// error.
TEST(LogWriter, EachLineHasATimeALevelOrTheJournalsPriority) {
  const auto now = vyr::iface::datetime::DateTime::FromParts(2026, 12, 23, 10, 32, 45, 123456);
  struct Case {
    LogLevel level;
    bool journal;
    std::string line;
  };
  const Case cases[] = {
      {LogLevel::Info, false, "2026-12-23T10:32:45.123456Z zorvane-logd info: text"},
      {LogLevel::Warning, false, "2026-12-23T10:32:45.123456Z zorvane-logd warning: text"},
      {LogLevel::Error, false, "2026-12-23T10:32:45.123456Z zorvane-logd error: text"},
      {LogLevel::Info, true, "<6>text"},
      {LogLevel::Warning, true, "<4>text"},
      {LogLevel::Error, true, "<3>text"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(LogWriter::FormatLine("zorvane-logd", c.level, "text", c.journal, now), c.line);
}

TEST(LogWriter, ReportsAreShortUnlessVerbose) {
  vyr::diagnostics::Record report;
  report.kind = vyr::diagnostics::Kind::Report;
  report.severity = 1;
  // The line break must come out as a backslash and an n, in both the short and the verbose form,
  // so that a report stays one log line.
  report.text = "Connection closed:\nbad frame";
  report.file = "connection.cpp";
  report.line = 42;
  report.function = "vyr::proglibs::ipc2::Connection::ReadLoop";
  report.component = "IPC2";
  EXPECT_EQ(LogWriter::LevelOf(report), LogLevel::Error);
  EXPECT_EQ(LogWriter::TextOf(report, false), "Connection closed:\\nbad frame");
  EXPECT_EQ(LogWriter::TextOf(report, true),
            "IPC2 vyr::proglibs::ipc2::Connection::ReadLoop (connection.cpp:42): Connection "
            "closed:\\nbad frame");
  // Only the text changes and the severity is still 1, so it is the wording that lowers this
  // report to a warning.
  report.text = "Server version differs from client version (3.2.0 != 3.1.0)";
  EXPECT_EQ(LogWriter::LevelOf(report), LogLevel::Warning);
}

// JOURNAL_STREAM names the journal's stream as DEVICE:INODE; a standard error redirected
// elsewhere keeps the variable but is no longer that stream.
TEST(LogWriter, StandardErrorIsTheJournalOnlyWhenItIsTheNamedStream) {
#if defined(_WIN32)
  GTEST_SKIP() << "systemd's journal does not exist on Windows";
#else
  struct stat st {};
  ASSERT_EQ(fstat(STDERR_FILENO, &st), 0);
  // Built from the test's own standard error, whatever it is, so the matching case needs no
  // running journal.
  const std::string self = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  const char* before = std::getenv("JOURNAL_STREAM");
  // Copied because the setenv calls below may invalidate the pointer that getenv gave.
  const std::string saved = before ? before : "";
  // Besides the exact match: an empty value, a well-formed pair for another file, the right pair
  // with a character too many, and a value without a colon.
  for (const auto& [value, journal] : std::vector<std::pair<std::string, bool> >{
           {self, true}, {"", false}, {"1:2", false}, {self + "x", false}, {"junk", false}}) {
    setenv("JOURNAL_STREAM", value.c_str(), 1);
    EXPECT_EQ(LogWriter::StandardErrorIsJournal(), journal) << value;
  }
  // The pointer is only tested for null here, which tells a variable that was unset from one that
  // was empty; saved is empty in both cases.
  if (before) {
    setenv("JOURNAL_STREAM", saved.c_str(), 1);
  } else {
    unsetenv("JOURNAL_STREAM");
  }
#endif
}

}  // namespace
