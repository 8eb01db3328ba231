// The forwarder's spool: order, acknowledgement, recovery after each way a run can end, and its
// bound.
#include "spool.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using vyr::testing::TempDir;
using vyr::tools::forward::FsyncPolicy;
using vyr::tools::forward::Spool;
using vyr::tools::forward::SpoolError;
using vyr::tools::forward::SpoolSettings;

// Runs the spool against real directories below a temporary one and checks what it gives back,
// counts and logs. The fixture builds small settings, opens spools whose log lines land in a
// shared list, and fills them. A typical test appends, reads, acknowledges part, then ends the
// spool and opens the same directory again to compare what is left. Reading moves the spool's
// reader without acknowledging, so a test that wants the same entries again must rewind or reopen.
class SpoolTest : public ::testing::Test {
 protected:
  SpoolSettings Settings(const std::string& name = "spool") {
    SpoolSettings settings;
    settings.dir = fs::path(temp_.path()) / name;
    // 1 MiB in all but only 4 KiB per segment, so that a few dozen padded entries already spread
    // over several segment files while the bound stays out of reach. Tests about the bound lower
    // it themselves.
    settings.maxBytes = 1 << 20;
    settings.segmentBytes = 4096;
    settings.reserveBlock = 100;
    return settings;
  }
  // The callback holds a pointer to the fixture, so a spool must not outlive it. Spools are locals
  // of the test bodies, which end first.
  std::unique_ptr<Spool> Open(const SpoolSettings& settings) {
    return Spool::Open(settings, [this](const std::string& text) { log_.push_back(text); });
  }
  // Looks for a part of a line, in everything logged since the test began or last cleared the
  // list, whichever spool wrote it.
  bool Logged(const std::string& text) const {
    for (const auto& line : log_) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }
  // Reads by side effect too: the entries returned count as read, and a second call starts after
  // them.
  static std::vector<std::uint64_t> Seqs(Spool& spool, std::size_t max = 100000) {
    std::vector<std::uint64_t> seqs;
    for (const auto& e : spool.ReadNext(max)) seqs.push_back(e.seq);
    return seqs;
  }
  // Both ends are included: Range(11, 13) is 11, 12, 13, and a start above the end gives an empty
  // list.
  static std::vector<std::uint64_t> Range(std::uint64_t from, std::uint64_t to) {
    std::vector<std::uint64_t> out;
    for (auto i = from; i <= to; ++i) out.push_back(i);
    return out;
  }
  static std::string Payload(std::uint64_t i) { return "{\"n\":" + std::to_string(i) + "}"; }
  // Payloads count from 0 while the spool numbers from 1, so entry 6 of a new spool carries
  // {"n":5}. Padding is spaces, which keeps the payload valid JSON; a size below the payload's own
  // length changes nothing.
  static void Fill(Spool& spool, int count, std::size_t size = 0) {
    for (int i = 0; i < count; ++i) {
      std::string payload = Payload(static_cast<std::uint64_t>(i));
      if (size > payload.size()) payload.append(size - payload.size(), ' ');
      ASSERT_TRUE(spool.Append("LOGTYPE_PE", payload));
    }
  }
  // The directory as a crash of the process would leave it: what was written, no clean end.
  fs::path Snapshot(const SpoolSettings& settings, const std::string& name) {
    const fs::path copy = fs::path(temp_.path()) / name;
    fs::copy(settings.dir, copy);
    // The spool refuses a directory that is open to others, and a copy need not have the
    // original's mode.
    fs::permissions(copy, fs::perms::owner_all);
    return copy;
  }
  static std::size_t Segments(const fs::path& dir) {
    std::size_t n = 0;
    for (const auto& item : fs::directory_iterator(dir)) {
      n += item.path().extension() == ".spool";
    }
    return n;
  }

  TempDir temp_;
  std::vector<std::string> log_;
};

TEST_F(SpoolTest, EntriesComeBackInOrderUntilAcknowledgedAndAcknowledgedSegmentsGo) {
  auto settings = Settings();
  auto spool = Open(settings);
  const auto payload = [](std::uint64_t i) { return Payload(i) + std::string(60, ' '); };
  for (std::uint64_t i = 1; i <= 200; ++i) {
    EXPECT_EQ(spool->Append(i % 2 ? "LOGTYPE_PE" : "LOGTYPE_WAR", payload(i)), i);
  }
  const auto first = spool->ReadNext(150);
  ASSERT_EQ(first.size(), 150u);
  EXPECT_EQ(first[0].type, "LOGTYPE_PE");
  EXPECT_EQ(first[1].type, "LOGTYPE_WAR");
  for (std::size_t i = 0; i < first.size(); ++i) {
    EXPECT_EQ(first[i].seq, i + 1);
    EXPECT_EQ(first[i].payload, payload(i + 1));
  }
  EXPECT_EQ(Seqs(*spool), Range(151, 200));
  EXPECT_TRUE(Seqs(*spool).empty());
  EXPECT_FALSE(spool->HasUnread());

  // The count must be above two here, or the later drop to one segment would show little.
  const std::size_t segmentsBefore = Segments(settings.dir);
  ASSERT_GT(segmentsBefore, 2u);
  for (std::uint64_t i = 1; i <= 199; ++i) spool->Acknowledge(i);
  EXPECT_EQ(Segments(settings.dir), 1u);  // the one written to stays
  const auto stats = spool->Stats();
  EXPECT_EQ(stats.pending, 1u);
  EXPECT_EQ(stats.acknowledged, 199u);
  // The lowest number not yet acknowledged: 1 to 199 are done, so 200.
  EXPECT_EQ(stats.ackedBelow, 200u);
  spool->Acknowledge(5);  // repeated and unknown numbers change nothing
  spool->Acknowledge(9999);
  EXPECT_EQ(spool->Stats().acknowledged, 199u);
}

TEST_F(SpoolTest, RewindReadsAgainWhatIsNotAcknowledgedAlsoWhenAcksCameOutOfOrder) {
  auto spool = Open(Settings());
  Fill(*spool, 8);
  EXPECT_EQ(Seqs(*spool, 5), Range(1, 5));
  // 3 is left out, so the mark stops at 3 although 4 is acknowledged. After the rewind 4 must
  // still be skipped, and 6 to 8, which were never read, follow 5.
  for (std::uint64_t seq : {2, 4, 1}) spool->Acknowledge(seq);
  EXPECT_EQ(spool->Stats().ackedBelow, 3u);
  spool->Rewind();
  EXPECT_EQ(Seqs(*spool), (std::vector<std::uint64_t>{3, 5, 6, 7, 8}));
  EXPECT_EQ(spool->Stats().pending, 5u);
}

// How the last run ended, and what the next one must find.
struct EndCase {
  const char* name;
  bool clean;          // Close ran
  bool otherBoot;      // the machine restarted since (a crash of the process only otherwise)
  bool cutLastRecord;  // the last record was half written
  // The number the first append after reopening must get. After a machine crash it is the first
  // one beyond the reserved block, 101, since numbers up to 100 may have been used; otherwise it
  // follows the last whole record.
  std::uint64_t expectedNext;
  std::vector<std::uint64_t> expectedUnsent;
};

TEST_F(SpoolTest, AfterEachKindOfEndTheUnacknowledgedComeFirstAndNoNumberRepeats) {
  // 30 entries, 1 to 10 acknowledged; numbers are reserved 100 at a time (below 101).
  const EndCase cases[] = {
      {"clean stop", true, false, false, 31, Range(11, 30)},
      {"process crash", false, false, false, 31, Range(11, 30)},
      {"process crash, torn last record", false, false, true, 30, Range(11, 29)},
      {"machine crash", false, true, false, 101, Range(11, 30)},
      {"machine crash, torn last record", false, true, true, 101, Range(11, 29)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log_.clear();
    // The index of the case names its directory, so no run finds the files of another.
    auto settings = Settings(std::string("run-") + std::to_string(&c - cases));
    fs::path dir = settings.dir;
    {
      auto spool = Open(settings);
      Fill(*spool, 30);
      Seqs(*spool);
      for (std::uint64_t i = 1; i <= 10; ++i) spool->Acknowledge(i);
      spool->Sync();
      if (c.clean) {
        spool->Close();
      } else {
        // Copied while the spool is still open. What its destructor does afterwards reaches only
        // the original directory, and the copy stays as a crash would leave it.
        dir = Snapshot(settings, std::string("crash-") + std::to_string(&c - cases));
      }
    }
    if (c.otherBoot) {
      std::ifstream in(dir / "state");
      std::string text((std::istreambuf_iterator<char>(in)), {});
      // Overwrites the recorded boot value with one of the same length, so that it no longer
      // matches the running machine's and the rest of the state stays as it was.
      text.replace(text.find("boot ") + 5, 36, std::string(36, '0'));
      std::ofstream(dir / "state", std::ios::trunc) << text;
    }
    if (c.cutLastRecord) {
      std::vector<fs::path> segs;
      for (const auto& item : fs::directory_iterator(dir)) {
        if (item.path().extension() == ".spool") segs.push_back(item.path());
      }
      // Directory iteration has no fixed order; sorting by name puts the newest segment last,
      // where the torn record must be.
      std::sort(segs.begin(), segs.end());
      // Three bytes less leave entry 30 incomplete, so only 11 to 29 can come back.
      fs::resize_file(segs.back(), fs::file_size(segs.back()) - 3);
    }
    settings.dir = dir;
    auto spool = Open(settings);
    EXPECT_EQ(Seqs(*spool), c.expectedUnsent);
    EXPECT_EQ(spool->Stats().nextSeq, c.expectedNext);
    EXPECT_EQ(spool->Append("LOGTYPE_WAR", "{}"), c.expectedNext);
    EXPECT_EQ(Seqs(*spool), std::vector<std::uint64_t>{c.expectedNext});
    // Compared with the flag, so the message must also be absent when nothing was cut.
    EXPECT_EQ(Logged("not whole records"), c.cutLastRecord);
    EXPECT_EQ(Logged("no number is given twice"), c.otherBoot);
  }
}

TEST_F(SpoolTest, NumbersGoOnAfterEverythingWasAcknowledgedAndTheSegmentsAreGone) {
  auto settings = Settings();
  {
    auto spool = Open(settings);
    Fill(*spool, 50, 200);
    for (const auto& e : spool->ReadNext(100)) spool->Acknowledge(e.seq);
    Fill(*spool, 1);  // a new segment, so that every earlier one can go
    spool->Acknowledge(51);
  }
  auto spool = Open(settings);
  // With nothing left to read, the next number cannot come from a pending entry; it must still be
  // 52 after 51 appends.
  EXPECT_TRUE(Seqs(*spool).empty());
  EXPECT_EQ(spool->Append("LOGTYPE_WAR", "{}"), 52u);
}

TEST_F(SpoolTest, AFullSpoolDropsTheOldestUnacknowledgedAndCountsThem) {
  auto settings = Settings();
  settings.maxBytes = 65536;  // 16 segments of 4 KiB
  auto spool = Open(settings);
  Fill(*spool, 20, 400);
  // Entries 1 to 3 are read but only 2 is acknowledged, so 1 and 3 still count as lost when their
  // segment goes.
  spool->ReadNext(3);
  spool->Acknowledge(2);  // acknowledged before its segment is dropped: not counted
  Fill(*spool, 400, 400);

  const auto stats = spool->Stats();
  EXPECT_LE(stats.bytes, settings.maxBytes);
  EXPECT_GT(stats.dropped, 0u);
  EXPECT_EQ(stats.appended, 420u);
  // Each entry ends in exactly one of the three counts; one missing or counted twice breaks the
  // sum.
  EXPECT_EQ(stats.pending + stats.dropped + stats.acknowledged, 420u);
  // What is left is the newest, without a hole, read from where the reader was.
  spool->Rewind();
  const auto left = Seqs(*spool);
  ASSERT_EQ(left.size(), stats.pending);
  // The survivors are the highest numbers without a hole: with 150 pending the first would be 420
  // - 150 + 1 = 271.
  EXPECT_EQ(left.front(), 420 - stats.pending + 1);
  EXPECT_EQ(left.back(), 420u);
  EXPECT_TRUE(Logged("spool full"));
  EXPECT_TRUE(Logged("oldest entries not acknowledged"));
}

TEST_F(SpoolTest, DamageInsideASegmentLosesOnlyTheRestOfThatSegment) {
  auto settings = Settings();
  {
    auto spool = Open(settings);
    Fill(*spool, 60, 200);  // about 20 per segment
  }
  std::vector<fs::path> segs;
  for (const auto& item : fs::directory_iterator(settings.dir)) {
    if (item.path().extension() == ".spool") segs.push_back(item.path());
  }
  std::sort(segs.begin(), segs.end());
  ASSERT_GE(segs.size(), 3u);
  {
    // Opened for reading and writing, because output alone would truncate the segment.
    std::fstream file(segs[0], std::ios::in | std::ios::out | std::ios::binary);
    // Five records of 227 bytes after the first 8 put the sixth at 1143. The byte changed is at
    // 1173, 30 into that record, so the five before it stay whole.
    file.seekp(8 + 5 * (8 + 9 + 10 + 200) + 30);  // inside the sixth record's body
    file.put('#');
  }
  auto spool = Open(settings);
  const auto seqs = Seqs(*spool);
  ASSERT_FALSE(seqs.empty());
  EXPECT_EQ(std::vector<std::uint64_t>(seqs.begin(), seqs.begin() + 5), Range(1, 5));
  // Entry 6 and what follows it in the segment are gone; reading goes on with the next segment, up
  // to 60.
  EXPECT_GT(seqs[5], 6u);
  EXPECT_EQ(seqs.back(), 60u);
  EXPECT_TRUE(Logged("not whole records"));
}

TEST_F(SpoolTest, RefusesWhatCannotBeKept) {
  auto settings = Settings();
  settings.maxBytes = 65536;
  auto spool = Open(settings);
  // A quarter of 65536 is 16384, below these 20000 bytes. A refused entry gets no number but is
  // counted as dropped, as is one appended after Close.
  EXPECT_FALSE(spool->Append("LOGTYPE_PE", std::string(20000, 'x')));  // over a quarter
  EXPECT_EQ(spool->Stats().dropped, 1u);
  EXPECT_TRUE(Logged("larger than a quarter of the spool"));
  spool->Close();
  EXPECT_FALSE(spool->Append("LOGTYPE_PE", "{}"));
  EXPECT_EQ(spool->Stats().dropped, 2u);
}

TEST_F(SpoolTest, ADirectoryInUseOrOpenToOthersIsRefused) {
  auto settings = Settings();
  auto spool = Open(settings);
  EXPECT_THROW(Open(settings), SpoolError);  // one forwarder per spool
  // Destroying the first spool gives the directory free, so the next Open succeeds.
  spool.reset();
  EXPECT_NO_THROW(Open(settings));

  auto shared = Settings("shared");
  fs::create_directory(shared.dir);
  // Set by chmod because the umask may take bits from the mode a new directory gets.
  chmod(shared.dir.c_str(), 0777);
  EXPECT_THROW(Open(shared), SpoolError);
  std::ofstream(fs::path(temp_.path()) / "file") << "x";
  EXPECT_THROW(Open(Settings("file")), SpoolError);
}

TEST_F(SpoolTest, EveryFsyncPolicyKeepsTheEntries) {
  for (const auto policy : {FsyncPolicy::Interval, FsyncPolicy::Always, FsyncPolicy::Never}) {
    // One directory per policy, or a later round would also find the entries of the one before.
    auto settings = Settings("policy-" + std::to_string(static_cast<int>(policy)));
    settings.fsync = policy;
    {
      auto spool = Open(settings);
      Fill(*spool, 40, 200);
      spool->Sync();
    }
    auto spool = Open(settings);
    // Nothing was acknowledged, so all 40 must come back under each policy, here after a Sync and
    // without a call to Close.
    EXPECT_EQ(Seqs(*spool), Range(1, 40));
  }
}

}  // namespace
