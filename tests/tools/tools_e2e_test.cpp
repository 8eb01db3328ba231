// zorvane-logd and zorvane-monitor as the processes a user runs, over the real runtime on a
// private socket directory.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#if defined(__linux__)
#include <sched.h>
#endif

#include "build_paths.h"
#include "child_process.h"
#include "errorqueue.h"
#include "logjson.h"
#include "vyr/iface/zorvane/zorvane.h"
#include "vyr/proglibs/ipc2/settings.h"

namespace paths = vyr::testing::paths;

namespace {

using vyr::testing::ChildProcess;
using Stream = vyr::testing::ChildProcess::Stream;
namespace fs = std::filesystem;

const std::string kLogd = paths::kLogd;
const std::string kMonitor = paths::kMonitor;
const std::string kSample = paths::kSampleLog;

std::vector<std::string> ReadLines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A source line as the monitor prints it with --json: the same entry, in its one written form.
std::string Normal(const std::string& line) {
  return vyr::tools::ToJsonLine(vyr::tools::ParseJsonLine(line));
}

std::vector<std::string> Normal(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines) out.push_back(Normal(l));
  return out;
}

bool Contains(const std::vector<std::string>& lines, const std::string& text) {
  return std::any_of(lines.begin(), lines.end(),
                     [&](const std::string& l) { return l.find(text) != std::string::npos; });
}

class ToolsEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/zorvane-tools-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    setenv("VYR_IPC_DIR", dir_.c_str(), 1);

    // The service's default journal: private to the test.
    setenv("XDG_STATE_HOME", (dir_ + "/state").c_str(), 1);
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  // Starts zorvane-logd and waits until it serves.
  std::unique_ptr<ChildProcess> StartLogd(std::vector<std::string> args, bool withInput = false) {
    args.insert(args.begin(), kLogd);
    auto logd = std::make_unique<ChildProcess>(args, withInput);
    EXPECT_TRUE(logd->ReadUntil(Stream::Err, "serving the Zorvane service"));
    return logd;
  }

  std::unique_ptr<ChildProcess> StartMonitor(std::vector<std::string> args) {
    args.insert(args.begin(), kMonitor);
    return std::make_unique<ChildProcess>(args);
  }

  // The controller errors that `zorvane-monitor --errors --json` prints, and its exit code.
  std::vector<std::string> QueuedErrors() {
    ChildProcess errors({kMonitor, "--errors", "--json"});
    auto lines = errors.ReadAll(Stream::Out);
    EXPECT_EQ(errors.Wait(), 0);
    return lines;
  }

  // Runs `script` with bash; what it prints is read like a program's output.
  static std::unique_ptr<ChildProcess> Shell(const std::string& script) {
    return std::make_unique<ChildProcess>(std::vector<std::string>{"/bin/bash", "-c", script});
  }

  // A replay file of `n` controller errors, E0 to E<n-1>.
  std::string ErrorsFile(int n) {
    const std::string path = dir_ + "/errors.jsonl";
    std::ofstream out(path);
    for (int i = 0; i < n; ++i) {
      out << R"({"timestamp":"2026-12-23T10:00:00Z","type":"LOGTYPE_PE","error_code":"E)" << i
          << "\"}\n";
    }
    return path;
  }

  // zorvane-logd with `n` queued errors and nothing else to deliver.
  std::unique_ptr<ChildProcess> StartLogdWithErrors(int n) {
    auto logd = StartLogd({"--replay", ErrorsFile(n)});
    EXPECT_TRUE(logd->ReadUntil(Stream::Err, "replay of"));
    return logd;
  }

  // Whether the stopped service left its socket behind; on Windows, where a service is a
  // named pipe and no file, whether a monitor still finds a service.
  bool SocketsLeft() const {
#if defined(_WIN32)
    ChildProcess probe({kMonitor, "--errors"});
    probe.ReadAll(Stream::Err);
    return probe.Wait() != 2;
#else
    for (const auto& entry : fs::recursive_directory_iterator(dir_)) {
      if (entry.is_socket()) return true;
    }
    return false;
#endif
  }

  std::string dir_;
};

TEST_F(ToolsEndToEnd, TwoMonitorsReceiveTheWholeSampleInOrderAndTheErrorsAreQueued) {
  const auto sample = ReadLines(kSample);
  ASSERT_GE(sample.size(), 24u);
  std::vector<std::string> errors;
  for (const auto& line : sample) {
    if (vyr::tools::IsControllerError(vyr::tools::ParseJsonLine(line).getType())) {
      errors.push_back(Normal(line));
    }
  }
  ASSERT_FALSE(errors.empty());

  auto logd = StartLogd({"--replay", kSample, "--wait-clients", "2"});
  auto a = StartMonitor({"--json", "--name", "monitor-a"});
  auto b = StartMonitor({"--json", "--name", "monitor-b"});
  const auto logdSays = logd->ReadUntil(Stream::Err, "replay of");
  ASSERT_TRUE(logdSays);
  EXPECT_TRUE(Contains(*logdSays, "client 'monitor-a' registered"));
  EXPECT_TRUE(Contains(*logdSays, "client 'monitor-b' registered"));
  EXPECT_TRUE(
      Contains(*logdSays, std::to_string(sample.size()) + " entries accepted, 0 lines skipped"));

  for (auto* monitor : {a.get(), b.get()}) {
    std::vector<std::string> received;
    for (std::size_t i = 0; i < sample.size(); ++i) {
      auto line = monitor->ReadLine(Stream::Out);
      ASSERT_TRUE(line) << "after " << i << " entries";
      received.push_back(*line);
    }
    EXPECT_EQ(received, Normal(sample));
  }

  EXPECT_EQ(QueuedErrors(), errors);
  EXPECT_TRUE(QueuedErrors().empty());  // drained

  logd->Signal(SIGTERM);
  EXPECT_EQ(logd->Wait(), 0);
  EXPECT_FALSE(SocketsLeft());
  for (auto* monitor : {a.get(), b.get()}) {
    EXPECT_TRUE(monitor->ReadUntil(Stream::Err, "the service went away"));
    EXPECT_EQ(monitor->Wait(), 3);
  }
}

TEST_F(ToolsEndToEnd, AMonitorKilledWithSigkillStallsNeitherTheServiceNorTheOtherMonitor) {
  const auto sample = ReadLines(kSample);
  const std::size_t half = sample.size() / 2;
  auto logd = StartLogd({"--replay", "-", "--wait-clients", "2"}, true);
  auto doomed = StartMonitor({"--json", "--name", "doomed"});
  auto survivor = StartMonitor({"--json", "--name", "survivor"});
  ASSERT_TRUE(logd->ReadUntil(Stream::Err, "(2 connected)"));

  std::string firstHalf;
  for (std::size_t i = 0; i < half; ++i) firstHalf += sample[i] + "\n";
  logd->Write(firstHalf);
  std::vector<std::string> received;
  for (std::size_t i = 0; i < half; ++i) {
    auto line = survivor->ReadLine(Stream::Out);
    ASSERT_TRUE(line);
    received.push_back(*line);
  }
  ASSERT_TRUE(doomed->ReadLine(Stream::Out));

  doomed->Signal(SIGKILL);
  EXPECT_EQ(doomed->Wait(), 128 + SIGKILL);
  EXPECT_TRUE(logd->ReadUntil(Stream::Err, "client 'doomed' gone"));

  std::string secondHalf;
  for (std::size_t i = half; i < sample.size(); ++i) secondHalf += sample[i] + "\n";
  logd->Write(secondHalf);
  for (std::size_t i = half; i < sample.size(); ++i) {
    auto line = survivor->ReadLine(Stream::Out);
    ASSERT_TRUE(line) << "after " << i << " entries";
    received.push_back(*line);
  }
  EXPECT_EQ(received, Normal(sample));
  logd->CloseInput();
  EXPECT_TRUE(logd->ReadUntil(Stream::Err, "replay of standard input done"));
  EXPECT_TRUE(logd->IsRunning());
  EXPECT_FALSE(QueuedErrors().empty());

  logd->Signal(SIGINT);
  EXPECT_EQ(logd->Wait(), 0);
}

TEST_F(ToolsEndToEnd, MalformedLinesAreSkippedWithClearMessagesAndTheGoodOnesDelivered) {
  const auto sample = ReadLines(kSample);
  const std::string input = dir_ + "/input.jsonl";
  const std::string bigLine = "{\"error_message\": \"" + std::string(10 * 1024 * 1024, 'x') + "\"}";
  {
    std::ofstream out(input, std::ios::binary);  // lines end in \n on every system
    out << sample[0] << "\n"                                         // 1
        << "{\"timestamp\": \"2026-12-23T10:00:00Z\", \"type\": \n"  // 2
        << R"({"timestamp":"2026-12-23T10:00:00Z","type":"LOGTYPE_FATAL","error_code":"X"})"
        << "\n"               // 3
        << sample[1] << "\n"  // 4
        << R"({"timestamp":"2026-12-23T10:00:00Z","type":"LOGTYPE_PE","error_code":17,"error_mri":true})"
        << "\n"  // 5
        << R"({"timestamp":"2026-12-23T10:00:00Z","type":"LOGTYPE_PE","error_code":"X","job_attributes":{"is_duplex":"yes"}})"
        << "\n"             // 6
        << bigLine << "\n"  // 7
        << R"({"timestamp":"2026-12-23T10:00:00Z","type":"LOGTYPE_PE","error_code":"X","job_attributes":{"media_width":1e326}})"
        << "\n"                // 8
        << sample[2] << "\n";  // 9
  }
  auto logd = StartLogd({"--replay", input, "--wait-clients", "1"});
  auto monitor = StartMonitor({"--json", "--count", "3"});
  const auto says = logd->ReadUntil(Stream::Err, "replay of");
  ASSERT_TRUE(says);
  EXPECT_TRUE(Contains(*says, "line 2: skipped: not JSON: parse error"));
  EXPECT_TRUE(Contains(*says, "line 3: skipped: type: unknown log type name \"LOGTYPE_FATAL\""));
  EXPECT_TRUE(Contains(*says, "line 5: skipped: error_code: expected a text, got number"));
  EXPECT_TRUE(Contains(
      *says, "line 6: skipped: job_attributes.is_duplex: expected true or false, got string"));
  EXPECT_TRUE(Contains(*says, "line 7: skipped: the line is " + std::to_string(bigLine.size()) +
                                  " bytes long, longer than the limit of 1048576 bytes"));
  EXPECT_TRUE(Contains(*says, "line 8: skipped: not JSON: number overflow parsing '1e326'"));
  EXPECT_TRUE(Contains(*says, "3 entries accepted, 6 lines skipped"));

  EXPECT_EQ(monitor->ReadAll(Stream::Out),
            (std::vector<std::string>{Normal(sample[0]), Normal(sample[1]), Normal(sample[2])}));
  EXPECT_EQ(monitor->Wait(), 0);
  EXPECT_TRUE(logd->IsRunning());
  logd->Signal(SIGTERM);
  EXPECT_EQ(logd->Wait(), 0);
}

TEST_F(ToolsEndToEnd, SignalServerAnswersWithAHeartbeatAndCtrlCEndsAMonitorCleanly) {
  auto logd = StartLogd({"--generate", "50"});
  auto watcher = StartMonitor({"--name", "watcher", "--output", "record"});
  ASSERT_TRUE(watcher->ReadLine(Stream::Out));  // the generator's entries arrive

  ChildProcess signaller({kMonitor, "--signal", "--json", "--name", "signaller"});
  const auto heartbeat = signaller.ReadUntil(Stream::Out, "LOGD-HEARTBEAT");
  ASSERT_TRUE(heartbeat);
  const auto entry = vyr::tools::ParseJsonLine(heartbeat->back());
  EXPECT_EQ(entry.getType(), vyr::iface::zorvane::LOGTYPE_EVENT);
  EXPECT_NE(entry.getOrDefaultErrorMessage("").find("clients: 2"), std::string::npos);
  // The other client gets it too, in the record's text form.
  const auto seen = watcher->ReadUntil(Stream::Out, "LOGD-HEARTBEAT");
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->back().rfind("LogMessage; timestamp=20", 0), 0u) << seen->back();
  EXPECT_NE(seen->back().find("; type=LOGTYPE_EVENT; error_code=LOGD-HEARTBEAT; error_mri='none'; "
                              "error_message=clients: 2, "),
            std::string::npos)
      << seen->back();

  // Ctrl-C while entries keep coming; what was printed is read to its end, as a pager would.
  signaller.Signal(SIGINT);
  signaller.ReadAll(Stream::Out);
  EXPECT_EQ(signaller.Wait(), 0);
  watcher->Signal(SIGINT);
  watcher->ReadAll(Stream::Out);
  EXPECT_EQ(watcher->Wait(), 0);
  logd->Signal(SIGTERM);
  EXPECT_EQ(logd->Wait(), 0);
}

TEST_F(ToolsEndToEnd, AStoppedMonitorStallsNeitherTheOthersNorTheServiceStopping) {
  auto logd = StartLogd({"--generate", "200", "--client-queue", "20"});
  auto frozen = StartMonitor({"--name", "frozen"});
  auto lively = StartMonitor({"--name", "lively"});
  ASSERT_TRUE(frozen->ReadLine(Stream::Out));
  ASSERT_TRUE(lively->ReadLine(Stream::Out));
  frozen->Signal(SIGSTOP);
  EXPECT_TRUE(logd->ReadUntil(Stream::Err, "client 'frozen': its queue of 20 entries is full"));
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(lively->ReadLine(Stream::Out)) << i;

  logd->Signal(SIGTERM);
  const auto says = logd->ReadUntil(Stream::Err, "stopped:");
  ASSERT_TRUE(says);
  EXPECT_TRUE(Contains(*says, "client 'frozen' does not answer; left behind at shutdown"))
      << ::testing::PrintToString(*says);
  EXPECT_EQ(logd->Wait(), 0);
  EXPECT_FALSE(SocketsLeft());
  frozen->Signal(SIGCONT);
  lively->ReadAll(Stream::Out);
  EXPECT_EQ(lively->Wait(), 3);
}

// Deliveries are pipelined: many entries of one client are on their way at once, and the
// receiving runtime must still hand them to the client one at a time in the order sent. With
// 8 clients on 2 CPUs the runtime's threads serve the clients' streams side by side.
TEST_F(ToolsEndToEnd, EveryEntryReachesEveryClientInItsPlaceUnderLoad) {
#if defined(_WIN32)
  // Wine's pipes are several times slower than Linux's sockets: the same order, checked on
  // fewer entries, so that the run stays within minutes.
  constexpr int kEntries = 5000;
#elif defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitizers' checks make every call several times slower: fewer entries.
  constexpr int kEntries = 20000;
#else
  constexpr int kEntries = 100000;
#endif
  constexpr int kClients = 8;
#if defined(__linux__)
  // The service and the monitors inherit the mask: two of this process's CPUs.
  cpu_set_t before;
  ASSERT_EQ(sched_getaffinity(0, sizeof before, &before), 0);
  cpu_set_t two;
  CPU_ZERO(&two);
  for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < 2; ++cpu) {
    if (CPU_ISSET(cpu, &before)) {
      CPU_SET(cpu, &two);
      ++taken;
    }
  }
  ASSERT_EQ(sched_setaffinity(0, sizeof two, &two), 0);
#endif
  const std::string source = dir_ + "/load.jsonl";
  {
    std::ofstream out(source);
    for (int i = 0; i < kEntries; ++i) {
      out << R"({"timestamp":"2026-12-23T10:00:00Z","type":"LOGTYPE_WAR","error_code":"E)" << i
          << "\"}\n";
    }
  }
  auto logd = StartLogd({"--replay", source, "--wait-clients", std::to_string(kClients),
                         "--client-queue", std::to_string(kEntries)});
  std::vector<std::unique_ptr<ChildProcess>> monitors;
  for (int c = 0; c < kClients; ++c) {
    monitors.push_back(StartMonitor(
        {"--json", "--count", std::to_string(kEntries), "--name", "m" + std::to_string(c)}));
  }
#if defined(__linux__)
  ASSERT_EQ(sched_setaffinity(0, sizeof before, &before), 0);
#endif
  // All read at once, so that all are served at once.
  std::vector<std::future<std::vector<std::string>>> outputs;
  for (auto& monitor : monitors) {
    outputs.push_back(std::async(std::launch::async, [&monitor] {
      return monitor->ReadAll(Stream::Out);
    }));
  }
  const std::regex code(R"re("error_code":"E([0-9]+)")re");
  for (int c = 0; c < kClients; ++c) {
    SCOPED_TRACE("monitor " + std::to_string(c));
    const auto lines = outputs[c].get();
    int misplaced = 0;
    for (int i = 0; i < static_cast<int>(lines.size()); ++i) {
      std::smatch m;
      if (!std::regex_search(lines[i], m, code) || std::stoi(m[1]) != i) ++misplaced;
    }
    EXPECT_EQ(lines.size(), static_cast<std::size_t>(kEntries));
    EXPECT_EQ(misplaced, 0);
    EXPECT_EQ(monitors[c]->Wait(std::chrono::seconds(120)), 0);
  }
  // (A monitor ends once it has its count, maybe before its last reply left, so logd may
  // count that last entry as not delivered: the monitors' outputs are what counts here.)
  logd->Signal(SIGTERM);
  EXPECT_EQ(logd->Wait(), 0);
}

#if defined(__linux__)
// Counts what it receives; each delivery takes `delay`.
class SlowCounter final : public vyr::iface::zorvane::IMonitorClient {
 public:
  explicit SlowCounter(std::chrono::microseconds delay) : delay_(delay) {}
  void deliverLogMessage(const vyr::iface::zorvane::LogMessage&) override {
    if (delay_.count() > 0) std::this_thread::sleep_for(delay_);
    received_.fetch_add(1);
  }
  long Received() const { return received_.load(); }

 private:
  const std::chrono::microseconds delay_;
  std::atomic<long> received_{0};
};

long ThreadsOf(long pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stol(line.substr(8));
  }
  return -1;
}

// Many clients cost the service no thread each: 100 registrations (one connection) leave it at
// the runtime's pool (32 threads by default) plus a few. And a client slower than the source
// makes it log the start of a stretch of drops once, not a pair of lines per entry.
TEST_F(ToolsEndToEnd, ManyClientsCostNoThreadsAndASlowOneDoesNotFloodTheLog) {
  auto logd = StartLogd({"--generate", "200", "--client-queue", "20"});
  const auto started = std::chrono::steady_clock::now();
  auto service = vyr::iface::zorvane::IZorvane::Connect();
  ASSERT_TRUE(service);
  auto slow = std::make_shared<SlowCounter>(std::chrono::microseconds(50000));
  service->registerMonitorClient(slow, "slow");
  std::vector<std::shared_ptr<SlowCounter>> idle;
  for (int i = 0; i < 100; ++i) {
    idle.push_back(std::make_shared<SlowCounter>(std::chrono::microseconds(0)));
    service->registerMonitorClient(idle.back(), "idle");
  }
  // The slow client's queue may well run full while the others register (a loaded machine):
  // its lines are counted from the start.
  const auto registered = logd->ReadUntil(Stream::Err, "(101 connected)");
  ASSERT_TRUE(registered);
  // The slow one has been behind long enough to fill its queue (a machine loaded by other
  // tests may take a while).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (slow->Received() <= 10 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const long threads = ThreadsOf(logd->Pid());
  EXPECT_GT(threads, 0);
  EXPECT_LE(threads, 32 + 10);
  EXPECT_GT(slow->Received(), 10);
  logd->Signal(SIGTERM);
  auto says = logd->ReadUntil(Stream::Err, "stopped:");
  ASSERT_TRUE(says);
  says->insert(says->begin(), registered->begin(), registered->end());
  const auto full = std::count_if(says->begin(), says->end(), [](const std::string& line) {
    return line.find("client 'slow': its queue of 20 entries is full") != std::string::npos;
  });
  EXPECT_GE(full, 1);
  // At most one stretch told per 5 seconds.
  const auto ran = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::steady_clock::now() - started).count();
  EXPECT_LE(full, 1 + ran / 5) << ran << " s";
  EXPECT_EQ(logd->Wait(), 0);
}

// Every one of many clients on one connection is served, also when the deliveries to the first
// ones arrive while this process still waits for its later registrations: its waiting thread
// reads them, and what it cannot hand to the pool within the connection's limit of requests in
// flight waits in the backlog. The next entries of those clients wait behind them; they used to
// take up that limit, so that the backlog could never go, and the connection stood still (all
// 101 clients served nothing more; some had received nothing yet). A small limit, and entries
// fast enough to arrive during the registrations, show it at once.
TEST_F(ToolsEndToEnd, EveryOneOfManyClientsIsServed) {
  auto logd = StartLogd({"--generate", "1000", "--client-queue", "20"});
  // Read by this process's connection only; the service started with the default.
  setenv(vyr::proglibs::ipc2::settings::kMaxInFlight, "4", 1);
  auto service = vyr::iface::zorvane::IZorvane::Connect();
  unsetenv(vyr::proglibs::ipc2::settings::kMaxInFlight);
  ASSERT_TRUE(service);
  auto slow = std::make_shared<SlowCounter>(std::chrono::microseconds(50000));
  service->registerMonitorClient(slow, "slow");
  std::vector<std::shared_ptr<SlowCounter>> idle;
  for (int i = 0; i < 100; ++i) {
    idle.push_back(std::make_shared<SlowCounter>(std::chrono::microseconds(0)));
    service->registerMonitorClient(idle.back(), "idle");
  }
  ASSERT_TRUE(logd->ReadUntil(Stream::Err, "(101 connected)"));
  // Every idle client receives more than `seen` of it within 20 s.
  const auto everyoneServedPast = [&](const std::vector<long>& seen) {
    const auto served = [&] {
      for (std::size_t i = 0; i < idle.size(); ++i) {
        if (idle[i]->Received() <= seen[i]) return false;
      }
      return true;
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!served() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    for (std::size_t i = 0; i < idle.size(); ++i) EXPECT_GT(idle[i]->Received(), seen[i]) << i;
  };
  everyoneServedPast(std::vector<long>(idle.size(), 0));
  if (!HasFailure()) {
    // And goes on being served: the connection does not stand still after a first round.
    std::vector<long> seen;
    for (const auto& client : idle) seen.push_back(client->Received());
    everyoneServedPast(seen);
  }
  logd->Signal(SIGTERM);
  EXPECT_EQ(logd->Wait(), 0);
}
#endif

TEST_F(ToolsEndToEnd, AMonitorWithoutAServiceSaysSoInOneLine) {
  ChildProcess monitor({kMonitor});
  EXPECT_TRUE(monitor.ReadAll(Stream::Out).empty());
  const auto err = monitor.ReadAll(Stream::Err);
  ASSERT_EQ(err.size(), 1u) << ::testing::PrintToString(err);
  EXPECT_EQ(err[0],
            "zorvane-monitor: no Zorvane service is running (socket directory " + dir_ + ")");
  EXPECT_EQ(monitor.Wait(), 2);
}

// Without --ipc-dir and VYR_IPC_DIR the line names the directory the runtime looked in, not
// "the runtime's default"; --system looks where the package's settings file says, whatever
// VYR_IPC_DIR says, and names that file when it cannot use it.
TEST_F(ToolsEndToEnd, ConnectFailuresNameWhereTheyLooked) {
#if defined(_WIN32)
  GTEST_SKIP() << "no socket directory on Windows";
#endif
  auto logd = StartLogd({"--generate", "50"});
  const std::string runtime = dir_ + "/xdg";
  ASSERT_TRUE(fs::create_directory(runtime));
  struct Case {
    std::string script;
    std::string line;
  } const cases[] = {
      {"env -u VYR_IPC_DIR XDG_RUNTIME_DIR=" + runtime + " " + kMonitor,
       "zorvane-monitor: no Zorvane service is running (socket directory " + runtime +
           "/vyr-ipc)"},
      {kMonitor + " --system", "zorvane-monitor: cannot use the settings file \""},
  };
  const bool packageInstalled = fs::exists(VYR_TOOLS_SYSCONFDIR "/zorvane/ipc.conf");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    if (packageInstalled && c.script.find("--system") != std::string::npos) continue;
    auto shell = Shell(c.script + " 2>&1");
    const auto out = shell->ReadAll(Stream::Out);
    EXPECT_EQ(shell->Wait(), 2);
    ASSERT_EQ(out.size(), 1u) << ::testing::PrintToString(out);
    EXPECT_EQ(out[0].rfind(c.line, 0), 0u) << out[0];
  }
  logd->Signal(SIGTERM);
  EXPECT_EQ(logd->Wait(), 0);
}

TEST_F(ToolsEndToEnd, AServiceOfAnotherVersionIsAWarning) {
  ChildProcess service({paths::kTestService, "--version", "3.2.0"});
  ASSERT_TRUE(service.ReadUntil(Stream::Out, "ready"));
  ChildProcess monitor({kMonitor, "--errors", "--json"});
  // Read as it comes: --errors takes the next error only once its reader took the last one.
  EXPECT_EQ(monitor.ReadAll(Stream::Out).size(), 2u);
  const auto err = monitor.ReadAll(Stream::Err);
  EXPECT_TRUE(Contains(err,
                       "zorvane-monitor: warning: Server version differs from client version "
                       "(3.2.0 != 3.1.0)"))
      << ::testing::PrintToString(err);
  EXPECT_EQ(monitor.Wait(), 0);
}

TEST_F(ToolsEndToEnd, ASecondServiceInTheSameDirectoryIsRefusedAndTheFirstServesOn) {
  if (ChildProcess::UnderWine()) {
    GTEST_SKIP() << "Wine does not enforce FILE_FLAG_FIRST_PIPE_INSTANCE, which refuses the "
                    "second service on Windows; this needs real Windows";
  }
  auto first = StartLogd({"--generate", "20"});
  ChildProcess second({kLogd, "--generate", "20", "--no-journal"});
  EXPECT_TRUE(second.ReadUntil(
      Stream::Err,
      "zorvane-logd error: cannot serve the Zorvane service in socket directory " + dir_));
  EXPECT_EQ(second.Wait(), 1);
  ChildProcess monitor({kMonitor, "--count", "2"});
  EXPECT_EQ(monitor.ReadAll(Stream::Out).size(), 2u);
  EXPECT_EQ(monitor.Wait(), 0);
  first->Signal(SIGTERM);
  EXPECT_EQ(first->Wait(), 0);
}

TEST_F(ToolsEndToEnd, TheReadmeExampleConnectsAndPrintsFiveEntries) {
  const auto sample = ReadLines(kSample);
  auto logd = StartLogd({"--replay", kSample, "--wait-clients", "1"});
  ChildProcess example({paths::kConnectExample});
  std::vector<std::string> expected;
  for (int i = 0; i < 5; ++i) expected.push_back(vyr::tools::ParseJsonLine(sample[i]).toString());
  EXPECT_EQ(example.ReadAll(Stream::Out), expected);
  EXPECT_EQ(example.Wait(), 0);
  logd->Signal(SIGTERM);
  EXPECT_EQ(logd->Wait(), 0);
}

TEST_F(ToolsEndToEnd, WrongArgumentsAreRefused) {
  const std::vector<std::vector<std::string>> cases = {
      {kLogd},
      {kLogd, "--replay", kSample, "--generate", "5"},
      {kLogd, "--generate", "-1"},
      {kLogd, "--replay", kSample, "--client-queue", "0"},
      {kLogd, "--replay", dir_ + "/missing.jsonl"},
      {kMonitor, "--count", "ten"},
      {kMonitor, "--bogus"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    ChildProcess p(args);
    EXPECT_FALSE(p.ReadAll(Stream::Err).empty());
    EXPECT_EQ(p.Wait(), 1);
  }
}

TEST_F(ToolsEndToEnd, AClosedPipeEndsTheMonitorWithAOneLineMessage) {
#if defined(_WIN32)
  GTEST_SKIP() << "runs the programs in a POSIX shell pipeline";
#endif
  // Entries that keep coming (the write fails), and a replay that ended before the reader
  // left (nothing more to write: the closed pipe itself is noticed).
  for (const std::vector<std::string>& source :
       {std::vector<std::string>{"--generate", "100"},
        std::vector<std::string>{"--replay", kSample, "--wait-clients", "1"}}) {
    SCOPED_TRACE(source[0]);
    auto logd = StartLogd(source);
    auto pipeline =
        Shell(kMonitor + " --json | head -1; echo \"monitor exit ${PIPESTATUS[0]}\" >&2");
    const auto out = pipeline->ReadAll(Stream::Out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_NO_THROW(vyr::tools::ParseJsonLine(out[0]));
    const auto err = pipeline->ReadAll(Stream::Err);
    ASSERT_EQ(err.size(), 2u) << ::testing::PrintToString(err);
    EXPECT_EQ(
        err[0].rfind("zorvane-monitor: cannot write the output (Broken pipe); stopped after ", 0),
        0u)
        << err[0];
    EXPECT_EQ(err[1], "monitor exit 4");
    EXPECT_EQ(pipeline->Wait(), 0);
    logd->Signal(SIGTERM);
    EXPECT_EQ(logd->Wait(), 0);
  }
}

TEST_F(ToolsEndToEnd, ErrorsGoToTheReaderOneByOneSoThatAClosedPipeLosesAtMostOne) {
#if defined(_WIN32)
  GTEST_SKIP() << "runs the programs in a POSIX shell pipeline";
#endif
  auto logd = StartLogdWithErrors(30);
  auto pipeline = Shell(kMonitor + " --errors | head -2; echo \"monitor exit ${PIPESTATUS[0]}\"");
  EXPECT_EQ(pipeline->ReadAll(Stream::Out),
            (std::vector<std::string>{"2026-12-23T10:00:00.000000Z PE    E0",
                                      "2026-12-23T10:00:00.000000Z PE    E1", "monitor exit 4"}));
  EXPECT_EQ(pipeline->Wait(), 0);
  const auto left = QueuedErrors();
  EXPECT_GE(left.size(), 27u);
  ASSERT_FALSE(left.empty());
  EXPECT_EQ(vyr::tools::ParseJsonLine(left.back()).getErrorCode(), "E29");
  logd->Signal(SIGTERM);
  EXPECT_EQ(logd->Wait(), 0);
}

TEST_F(ToolsEndToEnd, AFullDiskStopsTheMonitorAtTheFirstErrorWithAFailure) {
#if defined(_WIN32)
  GTEST_SKIP() << "runs the programs in a POSIX shell pipeline";
#endif
  auto logd = StartLogdWithErrors(20);
  auto shell = Shell(kMonitor + " --errors > /dev/full; echo \"monitor exit $?\"");
  EXPECT_EQ(shell->ReadAll(Stream::Out), (std::vector<std::string>{"monitor exit 4"}));
  EXPECT_EQ(shell->ReadAll(Stream::Err),
            (std::vector<std::string>{"zorvane-monitor: cannot write the output (No space left "
                                      "on device); stopped after 0 errors"}));
  EXPECT_EQ(QueuedErrors().size(), 19u);  // only the one in flight is lost
  logd->Signal(SIGTERM);
  EXPECT_EQ(logd->Wait(), 0);
}

// --help and --version write only to standard output; a full disk there is said, not ignored.
TEST_F(ToolsEndToEnd, HelpAndVersionToAFullDiskFailWithAOneLineMessage) {
#if defined(_WIN32)
  GTEST_SKIP() << "runs the programs in a POSIX shell, with /dev/full";
#endif
  for (const std::string& program : {kLogd, kMonitor}) {
    for (const std::string option : {"--help", "--version"}) {
      SCOPED_TRACE(program + " " + option);
      auto shell = Shell(program + " " + option + " > /dev/full; echo \"exit $?\"");
      EXPECT_EQ(shell->ReadAll(Stream::Out), (std::vector<std::string>{"exit 1"}));
      const std::string name = fs::path(program).filename().string();
      EXPECT_EQ(shell->ReadAll(Stream::Err),
                (std::vector<std::string>{name + ": cannot write the output (No space left on "
                                                 "device)"}));
      EXPECT_EQ(shell->Wait(), 0);
    }
  }
}

TEST_F(ToolsEndToEnd, CountBoundsErrorsToo) {
  auto logd = StartLogdWithErrors(5);
  ChildProcess monitor({kMonitor, "--errors", "--count", "2", "--output", "json"});
  const auto out = monitor.ReadAll(Stream::Out);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(vyr::tools::ParseJsonLine(out[1]).getErrorCode(), "E1");
  EXPECT_EQ(monitor.ReadAll(Stream::Err),
            (std::vector<std::string>{"zorvane-monitor: 2 errors taken from the service's queue"}));
  EXPECT_EQ(monitor.Wait(), 0);
  EXPECT_EQ(QueuedErrors().size(), 3u);
  logd->Signal(SIGTERM);
  EXPECT_EQ(logd->Wait(), 0);
}

TEST_F(ToolsEndToEnd, SignalWithCountOnePrintsTheHeartbeatWhileEntriesPourIn) {
  auto logd = StartLogd({"--generate", "2000"});
  for (int run = 0; run < 5; ++run) {
    SCOPED_TRACE(run);
    ChildProcess monitor({kMonitor, "--signal", "--count", "1", "--json"});
    const auto out = monitor.ReadAll(Stream::Out);
    ASSERT_EQ(out.size(), 1u);
    const auto entry = vyr::tools::ParseJsonLine(out[0]);
    EXPECT_EQ(entry.getErrorCode(), "LOGD-HEARTBEAT");
    EXPECT_EQ(entry.getType(), vyr::iface::zorvane::LOGTYPE_EVENT);
    EXPECT_EQ(monitor.Wait(), 0);
  }
  logd->Signal(SIGTERM);
  EXPECT_EQ(logd->Wait(), 0);
}

// A configuration file gives options by their long names; the command line wins, its source
// over the file's other one too. A name that is no option is refused as on the command line.
TEST_F(ToolsEndToEnd, AConfigurationFileGivesOptionsAndTheCommandLineWins) {
  const std::string config = dir_ + "/logd.conf";
  std::ofstream(config) << "# the package's\ngenerate = 1\nerror-queue = 2\nwait-clients = 0\n";
  auto logd = StartLogd({"--config", config, "--replay", ErrorsFile(5)});
  ASSERT_TRUE(logd->ReadUntil(Stream::Err, "replay of"));
  EXPECT_EQ(QueuedErrors().size(), 2u);  // the file's bound, over the command line's source
  logd->Signal(SIGTERM);
  EXPECT_EQ(logd->Wait(), 0);

  std::ofstream(config, std::ios::trunc) << "generate = 1\nno-such-option = 3\n";
  ChildProcess refused({kLogd, "--config", config});
  const auto err = refused.ReadAll(Stream::Err);
  EXPECT_EQ(refused.Wait(), 1);
  ASSERT_EQ(err.size(), 1u) << ::testing::PrintToString(err);
  EXPECT_NE(err[0].find("no-such-option"), std::string::npos) << err[0];
}

// SIGHUP reloads the settings, as a system service's does; the service serves on, and SIGTERM
// stops it cleanly.
TEST_F(ToolsEndToEnd, SighupReloadsAndTheServiceServesOn) {
#if defined(_WIN32)
  GTEST_SKIP() << "no SIGHUP on Windows";
#endif
  auto logd = StartLogd({"--generate", "20"});
  logd->Signal(SIGHUP);
  ASSERT_TRUE(logd->ReadUntil(Stream::Err, "reload: nothing changed"));
  ChildProcess monitor({kMonitor, "--count", "2"});
  EXPECT_EQ(monitor.ReadAll(Stream::Out).size(), 2u);
  EXPECT_EQ(monitor.Wait(), 0);
  logd->Signal(SIGTERM);
  ASSERT_TRUE(logd->ReadUntil(Stream::Err, "stopped:"));
  EXPECT_EQ(logd->Wait(), 0);
  EXPECT_FALSE(SocketsLeft());
}

TEST_F(ToolsEndToEnd, LogLinesHaveATimeALevelAndCountWordsThatAgree) {
  auto logd = StartLogd({"--replay", kSample, "--wait-clients", "1"});
  ChildProcess monitor({kMonitor, "--count", "1", "--name", "one"});
  EXPECT_EQ(monitor.ReadAll(Stream::Out).size(), 1u);
  EXPECT_EQ(monitor.Wait(), 0);
  ASSERT_TRUE(logd->ReadUntil(Stream::Err, "client 'one' gone"));
  const auto connected = logd->ReadUntil(Stream::Err, "connected");
  ASSERT_TRUE(connected);
  EXPECT_TRUE(std::regex_match(connected->back(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z zorvane-logd )"
                                          R"(info: 0 clients connected)")))
      << connected->back();
  logd->Signal(SIGTERM);
  const auto stopped = logd->ReadUntil(Stream::Err, "stopped:");
  ASSERT_TRUE(stopped);
  EXPECT_NE(stopped->back().find("; errors left in the queue: "), std::string::npos);
  EXPECT_NE(stopped->back().find("(queued in all: "), std::string::npos);
  EXPECT_EQ(logd->Wait(), 0);
}

TEST_F(ToolsEndToEnd, AServiceShortOfDescriptorsIsNotPublishedInsteadOfClosingEveryClient) {
#if defined(_WIN32)
  GTEST_SKIP() << "runs the service under a POSIX shell's ulimit";
#elif defined(__SANITIZE_ADDRESS__) || defined(VYR_SANITIZE_UNDEFINED)
  GTEST_SKIP() << "the sanitizers' checks need descriptors themselves";
#else
  // With 8 descriptors the service published, and then closed every client: the runtime's
  // watcher of connections could not be made. It says so and stops at once now.
  // Without a journal, whose files would be short of descriptors first.
  auto logd = Shell("ulimit -n 8 && exec '" + kLogd + "' --generate 20 --no-journal");
  const auto lines = logd->ReadUntil(
      Stream::Err, "zorvane-logd error: cannot serve the Zorvane service in socket directory",
      std::chrono::seconds(10));
  ASSERT_TRUE(lines.has_value()) << "the service started serving";
  EXPECT_TRUE(Contains(*lines, strerror(EMFILE)));
  EXPECT_FALSE(Contains(*lines, "serving the Zorvane service"));
  EXPECT_EQ(logd->Wait(), 1);
  EXPECT_FALSE(SocketsLeft());
#endif
}

TEST_F(ToolsEndToEnd, ANoServiceLineSaysWhyTheDirectoryWasRefused) {
#if defined(_WIN32)
  GTEST_SKIP() << "Windows has no socket directory to refuse (services are named pipes)";
#else
  const std::string open = dir_ + "/open";
  ASSERT_EQ(mkdir(open.c_str(), 0700), 0);
  ASSERT_EQ(chmod(open.c_str(), 0777), 0);
  struct Case {
    std::string dir;
    std::string line;
  };
  const Case cases[] = {
      {"relative/dir",
       "zorvane-monitor: the socket directory is refused: runtime directory \"relative/dir\" "
       "(VYR_IPC_DIR) is not an absolute path"},
      // A client does not judge the directory: who listens on the socket is what it checks.
      {open, "zorvane-monitor: no Zorvane service is running (socket directory " + open + ")"},
      {dir_, "zorvane-monitor: no Zorvane service is running (socket directory " + dir_ + ")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir);
    ChildProcess monitor({kMonitor, "--ipc-dir", c.dir});
    EXPECT_EQ(monitor.ReadAll(Stream::Err), std::vector<std::string>{c.line});
    EXPECT_EQ(monitor.Wait(), 2);
  }
#endif
}

TEST_F(ToolsEndToEnd, OptionsFollowTheConventionsOfAUnixCommand) {
  auto logd = StartLogd({"--replay", kSample});
  ASSERT_TRUE(logd->ReadUntil(Stream::Err, "replay of"));
  // The errors of the sample, in the order the service queued them; each case takes some.
  const auto sample = ReadLines(kSample);
  std::vector<std::string> errors;
  for (const auto& line : sample) {
    const auto entry = vyr::tools::ParseJsonLine(line);
    if (vyr::tools::IsControllerError(entry.getType())) errors.push_back(Normal(line));
  }
  ASSERT_GE(errors.size(), 6u);
  const std::vector<std::vector<std::string>> cases = {
      {"--errors", "--count=2", "--output=json"},
      {"-eo", "json", "--count", "2"},
      {"-e", "-ojson", "--count=2", "--"},
  };
  std::size_t taken = 0;
  for (const auto& args : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    std::vector<std::string> argv = {kMonitor};
    argv.insert(argv.end(), args.begin(), args.end());
    ChildProcess monitor(argv);
    EXPECT_EQ(monitor.ReadAll(Stream::Out),
              (std::vector<std::string>{errors[taken], errors[taken + 1]}));
    EXPECT_EQ(monitor.Wait(), 0);
    taken += 2;
  }
  for (const auto& program : {kLogd, kMonitor}) {
    ChildProcess version({program, "--version"});
    const auto out = version.ReadAll(Stream::Out);
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0], fs::path(program).stem().string() + " 3.1.0");
    EXPECT_EQ(out[1], "library vyr::zorvane 3.1.0");
    EXPECT_TRUE(std::regex_match(out[2], std::regex("protocol [0-9A-F]{32}"))) << out[2];
    EXPECT_EQ(version.Wait(), 0);
  }
  logd->Signal(SIGTERM);
  EXPECT_EQ(logd->Wait(), 0);
}

TEST_F(ToolsEndToEnd, FiltersChooseWhatIsPrintedAndCounted) {
  auto logd = StartLogd({"--replay", kSample, "--wait-clients", "1"});
  ChildProcess monitor({kMonitor, "--type", "pe", "-t", "LOGTYPE_MORPE", "--count", "3", "--json"});
  const auto sample = ReadLines(kSample);
  std::vector<std::string> expected;
  for (const auto& line : sample) {
    const auto type = vyr::tools::ParseJsonLine(line).getType();
    if (type == vyr::iface::zorvane::LOGTYPE_PE || type == vyr::iface::zorvane::LOGTYPE_MORPE) {
      if (expected.size() < 3) expected.push_back(Normal(line));
    }
  }
  ASSERT_EQ(expected.size(), 3u);
  EXPECT_EQ(monitor.ReadAll(Stream::Out), expected);
  EXPECT_EQ(monitor.Wait(), 0);
  logd->Signal(SIGTERM);
  EXPECT_EQ(logd->Wait(), 0);
}

TEST_F(ToolsEndToEnd, AnAnswerThatEndsEarlyIsReportedInOneLine) {
  ChildProcess service({paths::kMisbehavingService});
  ASSERT_TRUE(service.ReadUntil(Stream::Out, "ready"));
  ChildProcess monitor({kMonitor, "--errors"});
  EXPECT_TRUE(monitor.ReadAll(Stream::Out).empty());
  const auto err = monitor.ReadAll(Stream::Err);
  ASSERT_EQ(err.size(), 1u) << ::testing::PrintToString(err);
  EXPECT_EQ(err[0].rfind("zorvane-monitor: the service's answer to getNextControllerError cannot "
                         "be read: ",
                         0),
            0u)
      << err[0];
  EXPECT_EQ(monitor.Wait(), 5);
  service.Signal(SIGTERM);
  EXPECT_EQ(service.Wait(), 0);
}

// The README's option table of each program and its --help list the same long options.
TEST_F(ToolsEndToEnd, TheReadmeAndHelpListTheSameOptions) {
  std::ifstream in(paths::kReadme);
  ASSERT_TRUE(in);
  std::map<std::string, std::set<std::string>> readme;  // program, its options
  std::string program;
  const std::regex longOption("--[a-z][a-z-]*");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("### `zorvane-", 0) == 0) program = line.substr(5, line.size() - 6);
    if (line.rfind("## ", 0) == 0 || (line.rfind("### ", 0) == 0 && line[4] != '`'))
      program.clear();
    if (program.empty() || line.rfind("| `-", 0) != 0) continue;
    const std::string names = line.substr(0, line.find(" | "));
    for (std::sregex_iterator it(names.begin(), names.end(), longOption), end; it != end; ++it) {
      readme[program].insert(it->str());
    }
  }
  for (const auto& path : {kLogd, kMonitor}) {
    const std::string name = fs::path(path).stem().string();
    SCOPED_TRACE(name);
    ChildProcess help({path, "--help"});
    std::set<std::string> listed;
    for (const auto& line : help.ReadAll(Stream::Out)) {
      // Option lines of the help: "  -n,--lines N   text".
      if (line.rfind("  -", 0) != 0) continue;
      const std::string names = line.substr(0, line.find(' ', line.find_first_not_of(' ')));
      for (std::sregex_iterator it(names.begin(), names.end(), longOption), end; it != end; ++it) {
        listed.insert(it->str());
      }
    }
    EXPECT_EQ(help.Wait(), 0);
    EXPECT_FALSE(listed.empty());
    EXPECT_EQ(readme[name], listed);
  }
}

// The short form is coloured on a terminal only (script(1) gives the monitor one), and not
// with NO_COLOR or --no-color.
TEST_F(ToolsEndToEnd, ColourOnlyOnATerminalAndNotWhenTurnedOff) {
#if defined(_WIN32)
  GTEST_SKIP() << "runs the programs in a POSIX shell pipeline";
#endif
  auto logd = StartLogd({"--generate", "100"});
  const std::string monitor = kMonitor + " --type WAR --count 1";
  struct Case {
    std::string script;
    bool coloured;
  };
  const Case cases[] = {
      {"script -qec '" + monitor + "' /dev/null", true},
      {"NO_COLOR=1 script -qec '" + monitor + "' /dev/null", false},
      {"script -qec '" + monitor + " --no-color' /dev/null", false},
      {monitor, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto shell = Shell(c.script);
    const auto out = shell->ReadAll(Stream::Out);
    EXPECT_EQ(shell->Wait(), 0);
    ASSERT_TRUE(Contains(out, " WAR-")) << ::testing::PrintToString(out);
    EXPECT_EQ(Contains(out, "\x1b[33mWAR   WAR-"), c.coloured) << ::testing::PrintToString(out);
    EXPECT_EQ(Contains(out, "\x1b["), c.coloured);
  }
  logd->Signal(SIGTERM);
  EXPECT_EQ(logd->Wait(), 0);
}

// TERM=dumb turns the colours off on a real terminal: the monitor runs in a tmux pane, and
// the pane's text with its attributes shows whether any colour reached it.
TEST_F(ToolsEndToEnd, NoColourOnADumbTerminal) {
#if defined(_WIN32)
  GTEST_SKIP() << "runs the monitor in a tmux pane";
#endif
  if (std::system("command -v tmux >/dev/null 2>&1") != 0) GTEST_SKIP() << "tmux is not installed";
  auto logd = StartLogd({"--generate", "100"});
  const struct {
    const char* term;
    bool coloured;
  } cases[] = {{"dumb", false}, {"xterm-256color", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.term);
    const std::string tmux = "tmux -S " + dir_ + "/tmux-" + c.term + " -f /dev/null";
    // The pane stays after the monitor ends (sleep), so that its text can be read.
    auto shell = Shell(tmux + " new-session -d -x 200 -y 20 \"VYR_IPC_DIR=" + dir_ +
                       " TERM=" + c.term + " " + kMonitor +
                       " --type WAR --count 1; sleep 30\" && for i in $(seq 200); do "
                       "out=$(" + tmux + " capture-pane -p -e); case $out in *' WAR-'*) break;; "
                       "esac; sleep 0.05; done; printf '%s\\n' \"$out\"; " + tmux +
                       " kill-server");
    const auto out = shell->ReadAll(Stream::Out);
    EXPECT_EQ(shell->Wait(), 0);
    ASSERT_TRUE(Contains(out, " WAR-")) << ::testing::PrintToString(out);
    EXPECT_EQ(Contains(out, "\x1b["), c.coloured) << ::testing::PrintToString(out);
  }
  logd->Signal(SIGTERM);
  EXPECT_EQ(logd->Wait(), 0);
}

// A --code pattern that cannot match is refused at once, before anything is connected: with
// no service and with one (where it used to wait for ever, matching nothing).
TEST_F(ToolsEndToEnd, ABadCodePatternIsRefusedAtOnce) {
  for (const bool withService : {false, true}) {
    SCOPED_TRACE(withService ? "with a service" : "without a service");
    std::unique_ptr<ChildProcess> logd;
    if (withService) logd = StartLogd({"--generate", "100"});
    for (const std::string pattern : {"[", "PE-[5", "PE-5\\"}) {
      SCOPED_TRACE(pattern);
      ChildProcess monitor({kMonitor, "--code", "PE-*", "--code", pattern});
      const auto exitCode = monitor.Wait(std::chrono::seconds(3));
      if (!exitCode) monitor.Signal(SIGKILL);
      ASSERT_EQ(exitCode, std::optional<int>(1));
      const auto err = monitor.ReadAll(Stream::Err);
      ASSERT_EQ(err.size(), 1u) << ::testing::PrintToString(err);
      EXPECT_EQ(err[0].rfind("zorvane-monitor: --code: bad pattern \"", 0), 0u) << err[0];
    }
    if (logd) {
      logd->Signal(SIGTERM);
      EXPECT_EQ(logd->Wait(), 0);
    }
  }
}

// Few descriptors left: the monitor says what the system refused and ends with exit code 2,
// at each limit from the smallest a program can start with up to where it works.
TEST_F(ToolsEndToEnd, ADescriptorLimitEndsTheMonitorWithAReason) {
#if defined(_WIN32)
  GTEST_SKIP() << "sets the limit with the shell's ulimit";
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(VYR_SANITIZE_UNDEFINED)
  // UBSan's vptr check opens a pipe to see whether memory may be read; without a descriptor
  // it reports every virtual call as wrong, for reasons of its own.
  GTEST_SKIP() << "the sanitizers' checks need descriptors themselves";
#endif
  auto logd = StartLogd({"--generate", "100"});
  for (int limit = 4; limit <= 32; ++limit) {
    SCOPED_TRACE(limit);
    // Descriptors the test runner left open are closed first, so that the limit is the
    // monitor's own.
    auto shell = Shell("exec 2>&1; for fd in $(ls /proc/$$/fd); do [ $fd -gt 2 ] && "
                       "eval \"exec $fd>&-\"; done; ulimit -n " + std::to_string(limit) +
                       " && exec " + kMonitor +
                       " --count 1 --json");
    const auto out = shell->ReadAll(Stream::Out);
    const auto exitCode = shell->Wait();
    ASSERT_TRUE(exitCode == 0 || exitCode == 2) << *exitCode << ::testing::PrintToString(out);
    ASSERT_EQ(out.size(), 1u) << ::testing::PrintToString(out);
    if (exitCode == 2) {
      EXPECT_NE(out[0].find("Too many open files"), std::string::npos) << out[0];
    } else {
      EXPECT_EQ(out[0].rfind("{\"timestamp\"", 0), 0u) << out[0];
    }
  }
  logd->Signal(SIGTERM);
  EXPECT_EQ(logd->Wait(), 0);
}

// Under systemd, standard error is the journal's stream and JOURNAL_STREAM names it; each line
// then opens with its syslog priority, so that journald files it under its level.
TEST_F(ToolsEndToEnd, OnTheJournalEachLineOpensWithItsPriority) {
#if defined(_WIN32)
  GTEST_SKIP() << "runs the service in a POSIX shell, as systemd's journal would";
#endif
  const std::string input = dir_ + "/input.jsonl";
  {
    std::ofstream out(input);
    out << "not an entry\n";
  }
  auto logd = Shell("JOURNAL_STREAM=$(stat -L -c %d:%i /proc/self/fd/2) exec " + kLogd +
                    " --replay " + input);
  const auto says = logd->ReadUntil(Stream::Err, "replay of");
  ASSERT_TRUE(says);
  ASSERT_GE(says->size(), 3u);
  EXPECT_TRUE(Contains(*says, "<6>serving the Zorvane service"));
  EXPECT_TRUE(Contains(*says, "<6>journal "));
  EXPECT_TRUE(Contains(*says, "<4>" + input + " line 1: skipped: not JSON: "));
  EXPECT_EQ(says->back(), "<6>replay of " + input + " done: 0 entries accepted, 1 line skipped");
  logd->Signal(SIGTERM);
  EXPECT_EQ(logd->Wait(), 0);
}

}  // namespace
