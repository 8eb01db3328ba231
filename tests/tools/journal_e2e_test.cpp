// The service's journal as a user meets it: zorvane-logd writes it before it delivers, across
// a SIGKILL and a restart, one service per journal; zorvane-monitor reads its history.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "build_paths.h"
#include "child_process.h"
#include "journal.h"
#include "logjson.h"
#include "small_disk.h"
#if !defined(_WIN32)
#include "reachable_copy.h"
#endif

namespace paths = vyr::testing::paths;

namespace {

using vyr::testing::ChildProcess;
using Stream = vyr::testing::ChildProcess::Stream;
namespace fs = std::filesystem;

const std::string kLogd = paths::kLogd;
const std::string kMonitor = paths::kMonitor;
const std::string kSample = paths::kSampleLog;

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
#if !defined(_WIN32)  // on Windows the folder's inherited ACL decides, which no mode shows
    struct stat st {};
    ASSERT_EQ(stat((dir_ + "/state/zorvane").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0750u);
#endif
  }
  // A HOME that cannot be written: the service says so and serves without a journal.
  fs::create_directory(dir_ + "/home");
  std::ofstream(dir_ + "/home/.local") << "a file where a directory should be";
#if defined(_WIN32)
  // Windows has no HOME of this kind: a state folder that cannot be made, as XDG_STATE_HOME.
  setenv("XDG_STATE_HOME", (dir_ + "/home/.local/state").c_str(), 1);
  const std::string cannotMake = (fs::path(dir_ + "/home/.local/state") / "zorvane").string();
#else
  unsetenv("XDG_STATE_HOME");
  setenv("HOME", (dir_ + "/home").c_str(), 1);
  const std::string cannotMake = dir_ + "/home/.local/state/zorvane";
#endif
  ChildProcess logd({kLogd, "--generate", "5"});
  const auto says = logd.ReadUntil(Stream::Err, "serving the Zorvane service");
  ASSERT_TRUE(says);
  EXPECT_NE(says->front().find("no journal: cannot make " + cannotMake), std::string::npos)
      << says->front();
  logd.Signal(SIGTERM);
  EXPECT_EQ(logd.Wait(), 0);
}

// What a durable client prints with --json: its notices and entries.
struct Printed {
  std::vector<std::string> lines;
  std::string Code(std::size_t i) const {
    return vyr::tools::ParseJsonLine(lines.at(i)).getErrorCode();
  }
  std::string Text(std::size_t i) const {
    return vyr::tools::ParseJsonLine(lines.at(i)).getErrorMessage();
  }
};

TEST_F(JournalEndToEnd, ADurableClientGetsWhatItMissedAcrossAKilledServiceThenLiveEntries) {
  const auto sample = SampleLines();
  // The client until it printed the sample's last entry; stopped then, once its last delivery
  // returned (a --count would end it inside that delivery, which the service then sends again).
  const auto durable = [&] {
    ChildProcess monitor({kMonitor, "--name", "keep-1", "--json"});
    const auto lines = monitor.ReadUntil(Stream::Out, sample.back());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    monitor.Signal(SIGTERM);
    EXPECT_EQ(monitor.Wait(), 0);
    return Printed{lines.value_or(std::vector<std::string>{})};
  };
  std::string id;
  {
    ChildProcess logd({kLogd, "--replay", kSample, "--wait-clients", "1", "--journal", journal_,
                       "--durable", "keep-*", "--fsync-interval-ms", "20"});
    EXPECT_TRUE(logd.ReadUntil(Stream::Err, "serving the Zorvane service"));
    // The first registration receives from then on: all 40, after its LOGD-RESUME.
    const auto first = durable();
    ASSERT_EQ(first.lines.size(), 41u);
    id = vyr::tools::JournalReader(journal_).Id();
    EXPECT_EQ(first.Code(0), "LOGD-RESUME");
    EXPECT_EQ(first.Text(0), "journal=" + id + " next=1");
    EXPECT_EQ(std::vector<std::string>(first.lines.begin() + 1, first.lines.end()), sample);
    EXPECT_TRUE(logd.ReadUntil(Stream::Err, "client 'keep-1' gone"));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // a few position saves
    logd.Signal(SIGKILL);
    logd.Wait();
  }
  // While the client is away the service, restarted on its journal, accepts 40 more (from its
  // standard input, so that more can come live afterwards).
  ChildProcess logd({kLogd, "--replay", "-", "--journal", journal_, "--durable", "keep-*"}, true);
  EXPECT_TRUE(logd.ReadUntil(Stream::Err, "serving the Zorvane service"));
  for (const auto& line : sample) logd.Write(line + "\n");
  for (int i = 0; i < 200; ++i) {
    const auto last = vyr::tools::JournalReader(journal_).ReadLast(1);
    if (!last.empty() && last.front().seq >= 80) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const auto second = durable();
  ASSERT_EQ(second.lines.size(), 41u);
  EXPECT_EQ(second.Text(0), "journal=" + id + " next=41");  // nothing twice
  EXPECT_EQ(std::vector<std::string>(second.lines.begin() + 1, second.lines.end()), sample);
  // Nothing is left: what comes now is live.
  ChildProcess third({kMonitor, "--name", "keep-1", "--json", "--count", "2"});
  EXPECT_TRUE(logd.ReadUntil(Stream::Err, "resumes at seq 81"));
  logd.Write(sample.front() + "\n");
  const auto lines = third.ReadAll(Stream::Out);
  EXPECT_EQ(third.Wait(), 0);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("next=81"), std::string::npos);
  EXPECT_EQ(lines[1], sample.front());
  logd.CloseInput();
  logd.Signal(SIGTERM);
  EXPECT_EQ(logd.Wait(), 0);
}

TEST_F(JournalEndToEnd, EntriesDroppedByTheBoundWhileADurableClientIsAwayAreToldByOneGap) {
  // 1000 entries, about 250 bytes each, through a journal bound to 64 KiB.
  const std::string big = dir_ + "/big.jsonl";
  {
    std::ofstream out(big);
    const auto sample = SampleLines();
    for (int i = 0; i < 1000; ++i) out << sample[static_cast<std::size_t>(i) % sample.size()] << "\n";
  }
  const std::vector<std::string> common = {"--journal", journal_, "--durable", "keep-*",
                                           "--journal-max-bytes", "64KiB"};
  {
    std::vector<std::string> args = {kLogd, "--replay", kSample, "--wait-clients", "1"};
    args.insert(args.end(), common.begin(), common.end());
    ChildProcess logd(args);
    EXPECT_TRUE(logd.ReadUntil(Stream::Err, "serving the Zorvane service"));
    ChildProcess monitor({kMonitor, "--name", "keep-1", "--json"});
    const auto lines = monitor.ReadUntil(Stream::Out, SampleLines().back());
    ASSERT_TRUE(lines);
    EXPECT_EQ(lines->size(), 41u);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    monitor.Signal(SIGTERM);
    EXPECT_EQ(monitor.Wait(), 0);
    EXPECT_TRUE(logd.ReadUntil(Stream::Err, "client 'keep-1' gone"));
    logd.Signal(SIGTERM);
    EXPECT_EQ(logd.Wait(), 0);
  }
  std::vector<std::string> args = {kLogd, "--replay", big};
  args.insert(args.end(), common.begin(), common.end());
  ChildProcess logd(args);
  EXPECT_TRUE(logd.ReadUntil(Stream::Err, "replay of"));
  const auto kept = vyr::tools::JournalReader(journal_).ReadFrom(0);
  ASSERT_FALSE(kept.empty());
  const std::uint64_t first = kept.front().seq;
  ASSERT_GT(first, 41u);
  EXPECT_EQ(kept.back().seq, 1040u);

  ChildProcess monitor({kMonitor, "--name", "keep-1", "--json", "--count",
                        std::to_string(2 + kept.size())});
  const Printed printed{monitor.ReadAll(Stream::Out)};
  EXPECT_EQ(monitor.Wait(), 0);
  ASSERT_EQ(printed.lines.size(), 2 + kept.size());
  EXPECT_EQ(printed.Code(0), "LOGD-RESUME");
  EXPECT_NE(printed.Text(0).find(" next=41"), std::string::npos);
  EXPECT_EQ(printed.Code(1), "LOGD-GAP");
  EXPECT_EQ(printed.Text(1), "journal=" + vyr::tools::JournalReader(journal_).Id() + " first=41 last=" +
                                 std::to_string(first - 1) +
                                 " missing=" + std::to_string(first - 41));
  // Then every entry kept, in order: exactly one gap.
  for (std::size_t i = 0; i < kept.size(); ++i) {
    EXPECT_EQ(printed.lines[2 + i], vyr::tools::ToJsonLine(kept[i].message)) << i;
  }
  logd.Signal(SIGTERM);
  EXPECT_EQ(logd.Wait(), 0);
}

TEST_F(JournalEndToEnd, ADurableNameBelongsToTheUserThatFirstRegisteredIt) {
#if defined(_WIN32)
  GTEST_SKIP() << "a client of another user (another SID) needs a second account of real "
                  "Windows";
#else
  if (geteuid() != 0 || !fs::exists("/usr/bin/setpriv")) {
    GTEST_SKIP() << "needs root and setpriv, to run a client as another user";
  }
  // The service admits this user and nobody (65534), in a socket directory both can enter.
  chmod(dir_.c_str(), 0755);
  setenv("VYR_IPC_ALLOW_UIDS", "0,65534", 1);
  ChildProcess logd({kLogd, "--generate", "20", "--journal", journal_, "--durable", "keep-*"});
  unsetenv("VYR_IPC_ALLOW_UIDS");
  EXPECT_TRUE(logd.ReadUntil(Stream::Err, "serving the Zorvane service"));
  ChildProcess mine({kMonitor, "--name", "keep-1", "--json", "--count", "1"});
  EXPECT_EQ(mine.ReadAll(Stream::Out).size(), 1u);
  EXPECT_EQ(mine.Wait(), 0);

  // The other user runs a copy it can reach wherever the build tree is.
  std::vector<std::string> libraries;
  std::stringstream list(ZORVANE_LIBRARIES);
  for (std::string library; std::getline(list, library, ':');) libraries.push_back(library);
  const vyr::testing::ReachableCopy copy({kMonitor}, libraries);
  const std::string monitor = copy.Program(kMonitor);
  const char* savedPath = std::getenv("LD_LIBRARY_PATH");
  const std::optional<std::string> saved =
      savedPath ? std::optional<std::string>(savedPath) : std::nullopt;
  setenv("LD_LIBRARY_PATH", copy.LibraryPath().c_str(), 1);
  setenv("VYR_IPC_SERVICE_UIDS", "0", 1);
  ChildProcess theirs({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                       monitor, "--name", "keep-1", "--json"});
  ChildProcess own({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                    monitor, "--name", "keep-2", "--json", "--count", "1"});
  unsetenv("VYR_IPC_SERVICE_UIDS");
  if (saved) {
    setenv("LD_LIBRARY_PATH", saved->c_str(), 1);
  } else {
    unsetenv("LD_LIBRARY_PATH");
  }
  EXPECT_TRUE(logd.ReadUntil(Stream::Err,
                             "durable client 'keep-1' refused: the name belongs to uid 0, not to "
                             "uid 65534"));
  // A durable name of its own it may take.
  EXPECT_EQ(own.ReadAll(Stream::Out).size(), 1u);
  EXPECT_EQ(own.Wait(), 0);
  theirs.Signal(SIGTERM);
  EXPECT_TRUE(theirs.ReadAll(Stream::Out).empty());
  theirs.Wait();
  logd.Signal(SIGTERM);
  EXPECT_EQ(logd.Wait(), 0);
#endif
}

TEST_F(JournalEndToEnd, FollowShowsHistoryThenNewEntriesAcrossARestartOfTheService) {
  const auto sample = SampleLines();
  auto logd = std::make_unique<ChildProcess>(
      std::vector<std::string>{kLogd, "--replay", "-", "--journal", journal_}, true);
  EXPECT_TRUE(logd->ReadUntil(Stream::Err, "serving the Zorvane service"));
  const auto feed = [&](std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) logd->Write(sample[i] + "\n");
  };
  feed(0, 10);
  for (int i = 0; i < 200; ++i) {
    try {
      const auto last = vyr::tools::JournalReader(journal_).ReadLast(1);
      if (!last.empty() && last.front().seq == 10) break;
    } catch (const std::exception&) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ChildProcess follower({kMonitor, "--journal", journal_, "--json", "-f", "-n", "3"});
  // The last 3 of history, then what comes live.
  auto lines = follower.ReadUntil(Stream::Out, sample[9]);
  ASSERT_TRUE(lines);
  EXPECT_EQ(*lines, std::vector<std::string>(sample.begin() + 7, sample.begin() + 10));
  feed(10, 20);
  lines = follower.ReadUntil(Stream::Out, sample[19]);
  ASSERT_TRUE(lines);
  EXPECT_EQ(*lines, std::vector<std::string>(sample.begin() + 10, sample.begin() + 20));
  // The service is killed and comes back on its journal: the follower goes on, no gap, no
  // repeat.
  logd->Signal(SIGKILL);
  logd->Wait();
  logd = std::make_unique<ChildProcess>(
      std::vector<std::string>{kLogd, "--replay", "-", "--journal", journal_}, true);
  EXPECT_TRUE(logd->ReadUntil(Stream::Err, "serving the Zorvane service"));
  feed(20, 40);
  lines = follower.ReadUntil(Stream::Out, sample[39]);
  ASSERT_TRUE(lines);
  EXPECT_EQ(*lines, std::vector<std::string>(sample.begin() + 20, sample.end()));
  follower.Signal(SIGTERM);
  EXPECT_EQ(follower.Wait(), 0);
  logd->CloseInput();
  logd->Signal(SIGTERM);
  EXPECT_EQ(logd->Wait(), 0);
}

TEST_F(JournalEndToEnd, EntriesTheJournalCannotWriteReachLiveDurableClientsAndAGapTellsTheOthers) {
  vyr::testing::SmallDisk disk(dir_ + "/disk", 1024);
  if (!disk.Available()) GTEST_SKIP() << disk.WhyNot();
  journal_ = (disk.Dir() / "journal").string();
  // 30 entries of 5 KiB: each needs room of its own, so none fits on the full disk.
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < 30; ++i) {
    auto entry = vyr::tools::ParseJsonLine(SampleLines()[i]);
    entry.setErrorMessage(std::to_string(i) + std::string(5000, 'x'));
    lines.push_back(vyr::tools::ToJsonLine(entry));
  }
  ChildProcess logd({kLogd, "--replay", "-", "--journal", journal_, "--durable", "keep-*",
                     "--fsync-interval-ms", "20"},
                    true);
  // The service's log, as far as it was read.
  std::vector<std::string> log;
  const auto logged = [&](const std::string& text) {
    const auto got = logd.ReadUntil(Stream::Err, text);
    if (got) log.insert(log.end(), got->begin(), got->end());
    return got.has_value();
  };
  EXPECT_TRUE(logged("serving the Zorvane service"));
  const auto feed = [&](std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) logd.Write(lines[i] + "\n");
  };
  // What a client printed, named shortly (the entries are long): "#i" for lines[i], a
  // notice by its code and text.
  const auto named = [&](const std::vector<std::string>& printed) {
    std::vector<std::string> names;
    for (const auto& line : printed) {
      const auto at = std::find(lines.begin(), lines.end(), line);
      if (at != lines.end()) {
        names.push_back("#" + std::to_string(at - lines.begin()));
      } else {
        const auto m = vyr::tools::ParseJsonLine(line);
        names.push_back(m.getErrorCode() + " " + m.getOrDefaultErrorMessage(""));
      }
    }
    return names;
  };
  const auto slice = [&](std::size_t from, std::size_t to) {
    std::vector<std::string> names;
    for (std::size_t i = from; i < to; ++i) names.push_back("#" + std::to_string(i));
    return names;
  };
  const auto until = [&](ChildProcess& client, std::size_t i) {
    return named(client.ReadUntil(Stream::Out, lines[i]).value_or(std::vector<std::string>{}));
  };
  const std::string id = vyr::tools::JournalReader(journal_).Id();
  // keep-2 registers once and goes: its position is 1.
  {
    ChildProcess once({kMonitor, "--name", "keep-2", "--json", "--count", "1"});
    EXPECT_EQ(once.ReadAll(Stream::Out).size(), 1u);
    EXPECT_EQ(once.Wait(), 0);
  }
  // keep-1 stays, and gets every entry live, those the journal could not keep too.
  ChildProcess live({kMonitor, "--name", "keep-1", "--json"});
  ASSERT_TRUE(live.ReadUntil(Stream::Out, "LOGD-RESUME"));
  feed(0, 10);
  EXPECT_EQ(until(live, 9), slice(0, 10));
  ASSERT_TRUE(disk.Fill());
  feed(10, 20);
  EXPECT_EQ(until(live, 19), slice(10, 20));
  EXPECT_TRUE(logged("No space left on device; records are not kept"));

  // keep-2 comes back while the disk is still full: entries 1 to 10, then a gap for 11 to 20
  // (their numbers are in no journal entry), and nothing else.
  const std::string gap = "journal=" + id + " first=11 last=20 missing=10";
  {
    ChildProcess back({kMonitor, "--name", "keep-2", "--json", "--count", "12"});
    auto expected = slice(0, 10);
    expected.insert(expected.begin(), "LOGD-RESUME journal=" + id + " next=1");
    expected.push_back("LOGD-GAP " + gap);
    EXPECT_EQ(named(back.ReadUntil(Stream::Out, "LOGD-GAP", std::chrono::seconds(10))
                        .value_or(std::vector<std::string>{})),
              expected);
    EXPECT_EQ(back.Wait(), 0);
  }

  // Room again: the service goes on journaling, after one line for the stretch.
  disk.Free();
  feed(20, 30);
  EXPECT_EQ(until(live, 29), slice(20, 30));
  EXPECT_TRUE(logged("written again from seq 21; 10 records were not kept; their numbers were "
                     "passed over (10 between seq 11 and 20)"));
  std::vector<std::uint64_t> stored;
  for (std::uint64_t i = 1; i <= 30; ++i) {
    if (i <= 10 || i > 20) stored.push_back(i);
  }
  EXPECT_EQ(Seqs(), stored);
  // A notice moves no position: keep-2 acknowledged 10, so it is told the gap again.
  {
    ChildProcess again({kMonitor, "--name", "keep-2", "--json"});
    auto expected = slice(20, 30);
    expected.insert(expected.begin(), {"LOGD-RESUME journal=" + id + " next=11", "LOGD-GAP " + gap});
    EXPECT_EQ(until(again, 29), expected);
    again.Signal(SIGTERM);
    EXPECT_EQ(again.Wait(), 0);
  }
  // keep-1 acknowledged every entry, those that are not in the journal too.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  live.Signal(SIGTERM);
  EXPECT_EQ(live.Wait(), 0);
  EXPECT_TRUE(logged("client 'keep-1' gone"));
  ChildProcess resumed({kMonitor, "--name", "keep-1", "--json", "--count", "1"});
  const auto resume = resumed.ReadAll(Stream::Out);
  ASSERT_EQ(resume.size(), 1u);
  EXPECT_EQ(Printed{resume}.Text(0), "journal=" + id + " next=31");
  EXPECT_EQ(resumed.Wait(), 0);
  logd.CloseInput();
  logd.Signal(SIGTERM);
  EXPECT_EQ(logd.Wait(), 0);
  // The failures were told by stretch, not line by line (the positions were tried at every
  // save, 20 ms apart).
  const auto rest = logd.ReadAll(Stream::Err);
  log.insert(log.end(), rest.begin(), rest.end());
  const auto count = [&](const std::string& text) {
    return std::count_if(log.begin(), log.end(),
                         [&](const auto& line) { return line.find(text) != std::string::npos; });
  };
  EXPECT_EQ(count("cannot write"), count("positions: cannot write") + 1);
  EXPECT_LE(count("positions: cannot write"), 1);
  EXPECT_EQ(count("positions: cannot write"), count("positions: " + journal_ + "/positions written again"));
}

TEST_F(JournalEndToEnd, ADurableClientGetsTheHeartbeatAsANoticeThatTakesNoNumber) {
  const auto sample = SampleLines();
  ChildProcess logd({kLogd, "--replay", "-", "--journal", journal_, "--durable", "keep-*",
                     "--fsync-interval-ms", "20"},
                    true);
  EXPECT_TRUE(logd.ReadUntil(Stream::Err, "serving the Zorvane service"));
  ChildProcess durable({kMonitor, "--name", "keep-1", "--json"});
  ASSERT_TRUE(durable.ReadUntil(Stream::Out, "LOGD-RESUME"));
  for (std::size_t i = 0; i < 5; ++i) logd.Write(sample[i] + "\n");
  ASSERT_TRUE(durable.ReadUntil(Stream::Out, sample[4]));

  // Another client asks for a heartbeat: it gets it as ever, the durable one as a notice.
  ChildProcess signal({kMonitor, "--signal", "--count", "1", "--json"});
  const auto plain = signal.ReadAll(Stream::Out);
  EXPECT_EQ(signal.Wait(), 0);
  ASSERT_EQ(plain.size(), 1u);
  EXPECT_EQ(Printed{plain}.Code(0), "LOGD-HEARTBEAT");
  EXPECT_FALSE(vyr::tools::ParseJsonLine(plain[0]).hasErrorMri());
  const auto beat = durable.ReadUntil(Stream::Out, "LOGD-HEARTBEAT");
  ASSERT_TRUE(beat);
  ASSERT_EQ(beat->size(), 1u);
  const auto notice = vyr::tools::ParseJsonLine(beat->front());
  EXPECT_EQ(notice.getType(), vyr::iface::zorvane::LOGTYPE_EVENT);
  EXPECT_EQ(notice.getErrorMri(), "mri://zorvane-logd/notice");
  EXPECT_EQ(notice.getErrorMessage(), vyr::tools::ParseJsonLine(plain[0]).getErrorMessage());

  for (std::size_t i = 5; i < 10; ++i) logd.Write(sample[i] + "\n");
  const auto after = durable.ReadUntil(Stream::Out, sample[9]);
  EXPECT_EQ(after, std::vector<std::string>(sample.begin() + 5, sample.begin() + 10));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  durable.Signal(SIGTERM);
  EXPECT_EQ(durable.Wait(), 0);
  EXPECT_TRUE(logd.ReadUntil(Stream::Err, "client 'keep-1' gone"));
  // A durable client that asks for the heartbeat itself gets it, after its LOGD-RESUME.
  ChildProcess asks({kMonitor, "--name", "keep-2", "--signal", "--count", "1", "--json"});
  const auto own = asks.ReadAll(Stream::Out);
  EXPECT_EQ(asks.Wait(), 0);
  ASSERT_EQ(own.size(), 1u);
  EXPECT_EQ(Printed{own}.Code(0), "LOGD-HEARTBEAT");
  // Ten entries and a heartbeat received: the client resumes after the tenth.
  ChildProcess resumed({kMonitor, "--name", "keep-1", "--json", "--count", "1"});
  const auto resume = resumed.ReadAll(Stream::Out);
  ASSERT_EQ(resume.size(), 1u);
  EXPECT_NE(resume[0].find(" next=11"), std::string::npos) << resume[0];
  EXPECT_EQ(resumed.Wait(), 0);
  logd.CloseInput();
  logd.Signal(SIGTERM);
  EXPECT_EQ(logd.Wait(), 0);
}

TEST_F(JournalEndToEnd, AStopDrainsADurableClientThatFellBehindAndItResumesAfterWhatItGot) {
  // A durable client that does not read its output stops answering once its pipe is full, so
  // that at the stop the service holds far more for it than its queue (the rest is in the
  // journal only). The stop gives it the drain time to take all of it.
#if defined(_WIN32)
  GTEST_SKIP() << "under Wine a durable monitor takes about 450 entries a second through its "
                  "pipe, too few for the 3 s drain time of 3,000 (the drain is the same code)";
#endif
  const std::vector<std::string> common = {"--journal", journal_, "--durable", "keep-*",
                                           "--client-queue", "200"};
  // 1,000 entries: a pipe's worth waits in the monitor's pipe, five times the queue only in the
  // journal, and few enough for a sanitizer build on 2 busy CPUs to drain in the drain time.
  std::vector<std::string> args = {kLogd, "--generate", "1000", "--wait-clients", "1"};
  args.insert(args.end(), common.begin(), common.end());
  auto logd = std::make_unique<ChildProcess>(args);
  ASSERT_TRUE(logd->ReadUntil(Stream::Err, "serving the Zorvane service"));
  ChildProcess monitor({kMonitor, "--name", "keep-1", "--json"});
  ASSERT_TRUE(monitor.ReadUntil(Stream::Out, "LOGD-RESUME"));
  ASSERT_TRUE(logd->ReadUntil(Stream::Err, "client 'keep-1' registered"));
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  logd->Signal(SIGTERM);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the stop has begun
  const auto printed = monitor.ReadAll(Stream::Out);
  EXPECT_EQ(monitor.Wait(), 3);  // the service went away
  const auto log = logd->ReadAll(Stream::Err);
  EXPECT_EQ(logd->Wait(), 0);
  logd.reset();

  std::vector<std::string> entries;
  for (const auto& line : printed) {
    const auto message = vyr::tools::ParseJsonLine(line);
    if (!message.hasErrorMri() || message.getErrorMri() != "mri://zorvane-logd/notice") {
      entries.push_back(line);
    }
  }
  // Every entry the journal holds, in order, nothing twice.
  const auto kept = vyr::tools::JournalReader(journal_).ReadFrom(0);
  ASSERT_GT(kept.size(), 600u);
  ASSERT_EQ(kept.front().seq, 1u);
  ASSERT_EQ(entries.size(), kept.size());
  for (std::size_t i = 0; i < kept.size(); ++i) {
    ASSERT_EQ(entries[i], vyr::tools::ToJsonLine(kept[i].message)) << i;
  }
  for (const auto& line : log) {
    EXPECT_EQ(line.find("does not answer"), std::string::npos) << line;
  }
  // Its position was saved after the drain: registering again it gets nothing twice.
  std::vector<std::string> again = {kLogd, "--replay", "-"};
  again.insert(again.end(), common.begin(), common.end());
  ChildProcess restarted(again, true);
  ASSERT_TRUE(restarted.ReadUntil(Stream::Err, "serving the Zorvane service"));
  ChildProcess resumed({kMonitor, "--name", "keep-1", "--json", "--count", "1"});
  const auto resume = resumed.ReadAll(Stream::Out);
  EXPECT_EQ(resumed.Wait(), 0);
  ASSERT_EQ(resume.size(), 1u);
  EXPECT_NE(resume[0].find(" next=" + std::to_string(kept.back().seq + 1)), std::string::npos)
      << resume[0];
  restarted.CloseInput();
  restarted.Signal(SIGTERM);
  EXPECT_EQ(restarted.Wait(), 0);
}

}  // namespace
