// zorvane-logd and zorvane-monitor as the processes a user runs, over the real runtime on a
// private socket directory.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "child_process.h"
#include "errorqueue.h"
#include "logjson.h"

namespace {

using vyr::testing::ChildProcess;
using Stream = vyr::testing::ChildProcess::Stream;
namespace fs = std::filesystem;

const std::string kLogd = ZORVANE_LOGD;
const std::string kMonitor = ZORVANE_MONITOR;
const std::string kSample = VYR_SAMPLE_LOG;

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
        << "\n"                // 6
        << bigLine << "\n"     // 7
        << sample[2] << "\n";  // 8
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
  EXPECT_TRUE(Contains(*says, "3 entries accepted, 5 lines skipped"));

  EXPECT_EQ(monitor->ReadAll(Stream::Out),
            (std::vector<std::string>{Normal(sample[0]), Normal(sample[1]), Normal(sample[2])}));
  EXPECT_EQ(monitor->Wait(), 0);
  EXPECT_TRUE(logd->IsRunning());
  logd->Signal(SIGTERM);
  EXPECT_EQ(logd->Wait(), 0);
}

TEST_F(ToolsEndToEnd, SignalServerAnswersWithAHeartbeatAndCtrlCEndsAMonitorCleanly) {
  auto logd = StartLogd({"--generate", "50"});
  auto watcher = StartMonitor({"--name", "watcher"});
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
  if (!ChildProcess::Stoppable()) GTEST_SKIP() << "a process cannot be stopped (SIGSTOP) here";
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
  EXPECT_TRUE(Contains(*says, "client 'frozen' does not answer; left behind at shutdown"));
  EXPECT_EQ(logd->Wait(), 0);
  EXPECT_FALSE(SocketsLeft());
  frozen->Signal(SIGCONT);
  lively->ReadAll(Stream::Out);
  EXPECT_EQ(lively->Wait(), 3);
}

TEST_F(ToolsEndToEnd, AMonitorWithoutAServiceSaysSoInOneLine) {
  ChildProcess monitor({kMonitor});
  EXPECT_TRUE(monitor.ReadAll(Stream::Out).empty());
  const auto err = monitor.ReadAll(Stream::Err);
  ASSERT_EQ(err.size(), 1u) << ::testing::PrintToString(err);
  EXPECT_EQ(err[0],
            "zorvane-monitor: no Zorvane service is running (socket directory " + dir_ + ")");
  EXPECT_EQ(monitor.Wait(), 2);
}

TEST_F(ToolsEndToEnd, AServiceOfAnotherVersionIsAWarning) {
  ChildProcess service({ZORVANE_TEST_SERVICE, "--version", "3.2.0"});
  ASSERT_TRUE(service.ReadUntil(Stream::Out, "ready"));
  ChildProcess monitor({kMonitor, "--errors", "--json"});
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
  ChildProcess second({kLogd, "--generate", "20"});
  EXPECT_TRUE(second.ReadUntil(
      Stream::Err, "zorvane-logd: cannot serve the Zorvane service in socket directory " + dir_));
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
  ChildProcess example({ZORVANE_CONNECT_EXAMPLE});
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

}  // namespace
