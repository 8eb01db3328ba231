// The service's journal as a user meets it: zorvane-logd writes it before it delivers, across
// a SIGKILL and a restart, one service per journal; zorvane-monitor reads its history.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "child_process.h"
#include "journal.h"
#include "logjson.h"

namespace {

using vyr::testing::ChildProcess;
using Stream = vyr::testing::ChildProcess::Stream;
namespace fs = std::filesystem;

const std::string kLogd = ZORVANE_LOGD;
const std::string kMonitor = ZORVANE_MONITOR;
const std::string kSample = VYR_SAMPLE_LOG;

// The sample's entries as the monitor prints them with --json.
std::vector<std::string> SampleLines() {
  std::ifstream in(kSample);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.push_back(vyr::tools::ToJsonLine(vyr::tools::ParseJsonLine(line)));
  }
  return lines;
}

class JournalEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/zorvane-journal-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    journal_ = dir_ + "/journal";
    setenv("VYR_IPC_DIR", dir_.c_str(), 1);
    unsetenv("STATE_DIRECTORY");
    setenv("XDG_STATE_HOME", (dir_ + "/state").c_str(), 1);
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  // zorvane-logd replaying the sample into the journal, once the replay is done.
  std::unique_ptr<ChildProcess> ReplaySample(std::vector<std::string> more = {}) {
    std::vector<std::string> args = {kLogd, "--replay", kSample, "--journal", journal_};
    args.insert(args.end(), more.begin(), more.end());
    auto logd = std::make_unique<ChildProcess>(args);
    EXPECT_TRUE(logd->ReadUntil(Stream::Err, "replay of"));
    return logd;
  }

  // What `zorvane-monitor --journal J --json ARGS` prints, and its exit code.
  std::pair<std::vector<std::string>, int> History(std::vector<std::string> args) {
    args.insert(args.begin(), {kMonitor, "--journal", journal_, "--json"});
    ChildProcess monitor(args);
    auto lines = monitor.ReadAll(Stream::Out);
    const int code = monitor.Wait().value_or(-1);
    return {lines, code};
  }

  std::vector<std::uint64_t> Seqs() const {
    std::vector<std::uint64_t> seqs;
    for (const auto& e : vyr::tools::JournalReader(journal_).ReadFrom(0)) seqs.push_back(e.seq);
    return seqs;
  }

  std::string dir_;
  std::string journal_;
};

TEST_F(JournalEndToEnd, ASigkilledServiceKeepsEveryEntryAndNumberingGoesOnAfterItsRestart) {
  const auto sample = SampleLines();
  ASSERT_EQ(sample.size(), 40u);
  {
    auto logd = ReplaySample();
    logd->Signal(SIGKILL);
    logd->Wait();
  }
  // Everything accepted was written before delivery: nothing lost to the SIGKILL.
  const auto [last5, code] = History({"-n", "5"});
  EXPECT_EQ(code, 0);
  EXPECT_EQ(last5, std::vector<std::string>(sample.end() - 5, sample.end()));
  EXPECT_EQ(History({"--lines", "1000"}).first, sample);
  const std::string id = vyr::tools::JournalReader(journal_).Id();

  {
    auto logd = ReplaySample();
    // One service per journal: a second one, on another socket directory, is refused.
    fs::create_directory(dir_ + "/other");
    ChildProcess second({kLogd, "--generate", "5", "--journal", journal_, "--ipc-dir",
                         dir_ + "/other"});
    EXPECT_TRUE(second.ReadUntil(Stream::Err, "is in use by another service"));
    EXPECT_EQ(second.Wait(), 1);
    logd->Signal(SIGTERM);
    EXPECT_EQ(logd->Wait(), 0);
  }
  std::vector<std::uint64_t> expected(80);
  for (std::uint64_t i = 0; i < 80; ++i) expected[i] = i + 1;
  EXPECT_EQ(Seqs(), expected);
  EXPECT_EQ(vyr::tools::JournalReader(journal_).Id(), id);
}

TEST_F(JournalEndToEnd, HistorySelectsByTimeAndFilterAsJournalctlDoes) {
  ReplaySample();
  const auto sample = SampleLines();
  // The sample's entries with a timestamp in [from, to], with a type among `types` (all if
  // empty), in order.
  const auto select = [&](const std::string& from, const std::string& to,
                          const std::vector<std::string>& types) {
    std::vector<std::string> out;
    for (const auto& line : sample) {
      const auto stamp = line.substr(14, 27);  // {"timestamp":"...
      const auto type = vyr::tools::ParseJsonLine(line).getType();
      const bool typeOk =
          types.empty() || std::find(types.begin(), types.end(),
                                     vyr::tools::LogTypeNames()[static_cast<int>(type)]) !=
                               types.end();
      if ((from.empty() || stamp >= from) && (to.empty() || stamp <= to) && typeOk) {
        out.push_back(line);
      }
    }
    return out;
  };
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {{"--since", "2026-12-23T08:00:00Z"}, select("2026-12-23T08:00:00.000000Z", "", {})},
      {{"--until", "2026-12-23 07:40"}, select("", "2026-12-23T07:40:00.000000Z", {})},
      {{"-S", "2026-12-23T07:35", "-U", "2026-12-23T08:00:00"},
       select("2026-12-23T07:35:00.000000Z", "2026-12-23T08:00:00.000000Z", {})},
      {{"--since", "2026-12-23", "-t", "PE", "-n", "2"},
       [&] {
         auto all = select("", "", {"LOGTYPE_PE"});
         return std::vector<std::string>(all.end() - 2, all.end());
       }()},
      {{"--since", "-1h"}, {}},  // the sample is from the past
      {{"--until", "today"}, sample},
      {{"-n", "0"}, {}},
  };
  for (const auto& c : cases) {
    std::string name;
    for (const auto& a : c.args) name += a + " ";
    SCOPED_TRACE(name);
    const auto [lines, code] = History(c.args);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(lines, c.expected);
  }
  // Each selection above selects something and leaves something out.
  EXPECT_LT(select("2026-12-23T08:00:00.000000Z", "", {}).size(), sample.size());
  EXPECT_GT(select("2026-12-23T08:00:00.000000Z", "", {}).size(), 0u);

  ChildProcess wrong({kMonitor, "--journal", journal_, "--since", "teatime"});
  EXPECT_TRUE(wrong.ReadUntil(Stream::Err, "is not a time"));
  EXPECT_EQ(wrong.Wait(), 1);
  ChildProcess missing({kMonitor, "--journal", dir_ + "/none", "-n", "3"});
  EXPECT_TRUE(missing.ReadUntil(Stream::Err, "cannot read the journal"));
  EXPECT_EQ(missing.Wait(), 6);
}

TEST_F(JournalEndToEnd, TheDefaultJournalIsTheUsersStateAndAnUnwritableHomeMeansNone) {
  {
    // $XDG_STATE_HOME/zorvane, read by the monitor without --journal.
    ChildProcess logd({kLogd, "--replay", kSample});
    EXPECT_TRUE(logd.ReadUntil(Stream::Err, "replay of"));
    ChildProcess monitor({kMonitor, "-n", "1", "--json"});
    EXPECT_EQ(monitor.ReadAll(Stream::Out), std::vector<std::string>{SampleLines().back()});
    EXPECT_EQ(monitor.Wait(), 0);
    struct stat st {};
    ASSERT_EQ(stat((dir_ + "/state/zorvane").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0750u);
  }
  // A HOME that cannot be written: the service says so and serves without a journal.
  unsetenv("XDG_STATE_HOME");
  fs::create_directory(dir_ + "/home");
  std::ofstream(dir_ + "/home/.local") << "a file where a directory should be";
  setenv("HOME", (dir_ + "/home").c_str(), 1);
  ChildProcess logd({kLogd, "--generate", "5"});
  const auto says = logd.ReadUntil(Stream::Err, "serving the Zorvane service");
  ASSERT_TRUE(says);
  EXPECT_NE(says->front().find("no journal: cannot make " + dir_ + "/home/.local/state/zorvane"),
            std::string::npos)
      << says->front();
  logd.Signal(SIGTERM);
  EXPECT_EQ(logd.Wait(), 0);
}

}  // namespace
