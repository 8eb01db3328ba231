// zorvane-logd's journal: numbering and order, its bounds, recovery of a damaged tail, reopen
// and its id, one service per journal, and reading its files as another program does.
#include "journal.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "temp_dir.h"
#include "vyr/iface/datetime/datetime.h"

namespace {

namespace fs = std::filesystem;
namespace zv = vyr::iface::zorvane;
using vyr::iface::datetime::DateTime;
using vyr::testing::TempDir;
using vyr::tools::FsyncPolicy;
using vyr::tools::Journal;
using vyr::tools::JournalEntry;
using vyr::tools::JournalReader;
using vyr::tools::JournalSettings;
using vyr::tools::LogLevel;
using vyr::tools::StoreError;

// Runs a Journal on real files in a temporary folder, then closes, copies, damages or ages those
// files and checks what can still be read. Entry puts its number into the error code, and Seqs
// compares that code with the number read back, so an entry filed under the wrong number shows up.
// Fill appends such entries, while Open routes the journal's log lines into log_, where Logged
// counts them. A Journal must be destroyed before its folder is opened as a Journal again, hence
// the inner blocks and the reset().
zv::LogMessage Entry(std::uint64_t i, std::size_t size = 0) {
  zv::LogMessage m;
  // The modulo keeps the seconds within 0 to 59: entry 123 gets second 3. Times therefore repeat
  // every 60 entries, and only the sequence number tells the order.
  m.setTimestamp(DateTime::FromParts(2026, 12, 23, 10, 0, static_cast<int>(i % 60)));
  m.setType(zv::LOGTYPE_WAR);
  m.setErrorCode("W-" + std::to_string(i));
  // Size 0 leaves the message absent rather than empty.
  if (size > 0) m.setErrorMessage(std::string(size, 'x'));
  return m;
}

// Both ends are included, and from > to gives an empty vector.
std::vector<std::uint64_t> Range(std::uint64_t from, std::uint64_t to) {
  std::vector<std::uint64_t> out;
  for (auto i = from; i <= to; ++i) out.push_back(i);
  return out;
}

class JournalTest : public ::testing::Test {
 protected:
  // The name picks a subfolder, so one test can hold several journals. Segments of 4096 bytes make
  // a few dozen entries spread over several files.
  JournalSettings Settings(const std::string& name = "journal") {
    JournalSettings settings;
    settings.dir = fs::path(temp_.path()) / name;
    settings.maxBytes = 1 << 20;
    settings.segmentBytes = 4096;
    return settings;
  }
  // The callback captures the fixture, so a journal must not outlive it. The level is dropped;
  // tests look at the text only.
  std::unique_ptr<Journal> Open(const JournalSettings& settings) {
    return Journal::Open(settings, [this](LogLevel, const std::string& text) { log_.push_back(text); });
  }
  // Counts lines that contain the text, not occurrences within a line.
  std::size_t Logged(const std::string& text) const {
    return static_cast<std::size_t>(std::count_if(log_.begin(), log_.end(), [&](const auto& line) {
      return line.find(text) != std::string::npos;
    }));
  }
  // `from` must be the journal's next number, since Append returns the number it gave. A failed
  // ASSERT leaves only Fill; the calling test goes on.
  static void Fill(Journal& journal, std::uint64_t from, std::uint64_t to, std::size_t size = 0) {
    for (auto i = from; i <= to; ++i) ASSERT_EQ(journal.Append(Entry(i, size)), i);
  }
  // Every entry kept, as the journal itself reads them.
  static std::vector<std::uint64_t> Seqs(Journal& journal, std::uint64_t from = 0) {
    // Numbers start at 1, so the default 0 means from the oldest entry kept, also after older
    // segments were dropped.
    auto cursor = journal.CursorAt(from);
    std::vector<std::uint64_t> seqs;
    for (;;) {
      // Read moves the cursor past what it returns, and an empty batch means the end. The batch of
      // 64 makes longer journals take several reads.
      const auto entries = journal.Read(cursor, 64);
      if (entries.empty()) return seqs;
      for (const auto& e : entries) {
        EXPECT_EQ(e.message.getErrorCode(), "W-" + std::to_string(e.seq));
        seqs.push_back(e.seq);
      }
    }
  }
  static std::vector<std::uint64_t> SeqsOf(const std::vector<JournalEntry>& entries) {
    std::vector<std::uint64_t> seqs;
    for (const auto& e : entries) seqs.push_back(e.seq);
    return seqs;
  }
  // The extension filter leaves out other files such as `state`. Directory iteration has no fixed
  // order, so the paths are sorted; callers take front() as the oldest segment and back() as the
  // newest.
  static std::vector<fs::path> SegmentFiles(const fs::path& dir) {
    std::vector<fs::path> segs;
    for (const auto& item : fs::directory_iterator(dir)) {
      if (item.path().extension() == ".journal") segs.push_back(item.path());
    }
    std::sort(segs.begin(), segs.end());
    return segs;
  }

  TempDir temp_;
  std::vector<std::string> log_;
};

TEST_F(JournalTest, EntriesAreNumberedInOrderAndReadFromAnyNumber) {
  const auto settings = Settings();
  auto journal = Open(settings);
  EXPECT_TRUE(std::regex_match(journal->Id(), std::regex("[0-9a-f]{32}")));
  EXPECT_EQ(journal->NextSeq(), 1u);
  Fill(*journal, 1, 300, 40);
  // At least four files, so the reads below have to cross segment borders.
  EXPECT_GT(SegmentFiles(settings.dir).size(), 3u);
  EXPECT_EQ(Seqs(*journal), Range(1, 300));
  EXPECT_EQ(Seqs(*journal, 123), Range(123, 300));
  // 301 is the next number, not yet given: a cursor there is valid and reads nothing.
  EXPECT_TRUE(Seqs(*journal, 301).empty());
  // A cursor at the end sees what comes after it, in the same segment and in a new one.
  auto cursor = journal->CursorAt(301);
  Fill(*journal, 301, 302);
  EXPECT_EQ(SeqsOf(journal->Read(cursor, 10)), Range(301, 302));
  // 98 entries with at least 45 bytes of text each make 4410 bytes, more than one 4096-byte
  // segment, so the cursor must follow into a new file. It starts at 303 because the read before
  // moved it past 302.
  Fill(*journal, 303, 400, 40);
  EXPECT_EQ(SeqsOf(journal->Read(cursor, 1000)), Range(303, 400));

#if !defined(_WIN32)  // on Windows the folder's inherited ACL decides, which no mode shows
  struct stat st {};
  ASSERT_EQ(stat(settings.dir.c_str(), &st), 0);
  // The mask removes the file type bits. 0750 lets the group list and enter the folder and gives
  // others nothing.
  EXPECT_EQ(st.st_mode & 0777, 0750u);
  ASSERT_EQ(stat(SegmentFiles(settings.dir).front().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
#endif
}

TEST_F(JournalTest, ReopenedNumberingGoesOnUnderTheSameIdAndTwoServicesAreRefused) {
  const auto settings = Settings();
  std::string id;
  {
    auto journal = Open(settings);
    id = journal->Id();
    Fill(*journal, 1, 10);
    // This must run while the first journal is alive; the end of the block releases the folder for
    // the Open that follows.
    EXPECT_THROW(Open(settings), StoreError);  // one service per journal
  }
  auto journal = Open(settings);
  EXPECT_EQ(journal->Id(), id);
  // After an orderly close numbering continues without a gap, unlike after a machine crash.
  EXPECT_EQ(journal->Append(Entry(11)), 11u);
  EXPECT_EQ(Seqs(*journal), Range(1, 11));
  // Another journal has another id.
  EXPECT_NE(Open(Settings("other"))->Id(), id);

#if !defined(_WIN32)  // on Windows who may write to it is its ACL's matter (see fileio.h)
  // A directory others may write to is refused.
  fs::create_directory(fs::path(temp_.path()) / "open");
  // Set explicitly because the umask may have taken the write bits from the new folder.
  chmod((fs::path(temp_.path()) / "open").c_str(), 0777);
  EXPECT_THROW(Open(Settings("open")), StoreError);
#endif
}

// What a run left behind, and what the next run must find.
struct RecoveryCase {
  const char* name;
  // Each value selects one arm of the switch below, which changes the copied files before they are
  // opened.
  enum Damage { None, TornLastRecord, GarbageAtEnd, ByteInFirstSegment, OtherBoot } damage;
  std::uint64_t expectedFirstLost;  // 0: nothing lost
  // The number the first Append after recovery must return.
  std::uint64_t expectedNext;
  // How many log lines must report a cut.
  std::size_t expectedCutLines;
};

TEST_F(JournalTest, AfterACrashOrDamageTheTailIsCutWithOneLineAndNoNumberRepeats) {
  // 100 entries of about 100 bytes; 4 KiB segments hold about 30 each.
  const RecoveryCase cases[] = {
      {"process crash", RecoveryCase::None, 0, 101, 0},
      {"torn last record", RecoveryCase::TornLastRecord, 100, 100, 1},
      {"garbage after the last record", RecoveryCase::GarbageAtEnd, 0, 101, 1},
      {"damage in the first segment", RecoveryCase::ByteInFirstSegment, 6, 101, 1},
      // numbers reserved 65536 at a time: after a machine crash numbering jumps past them
      {"machine crash", RecoveryCase::OtherBoot, 0, 65537, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Makes the counts at the end belong to this case alone; the first run and the reopened copy
    // both log here.
    log_.clear();
    // The distance from the array's start is the case's index, which works only because c is a
    // reference into the array.
    const auto settings = Settings(std::string("run-") + std::to_string(&c - cases));
    const fs::path copy = fs::path(temp_.path()) / (std::string("crash-") + std::to_string(&c - cases));
    {
      auto journal = Open(settings);
      Fill(*journal, 1, 100, 50);
      journal->Sync();
      // The files as a SIGKILL leaves them: written, not closed.
      fs::copy(settings.dir, copy);
      // Sets 0750 whatever mode the copy got, since Open refuses a folder that others may write
      // to.
      fs::permissions(copy, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    }
    const auto segs = SegmentFiles(copy);
    // With three segments the first and the last are different files, so damage to one leaves the
    // other whole.
    ASSERT_GE(segs.size(), 3u);
    switch (c.damage) {
      case RecoveryCase::None: break;
      case RecoveryCase::TornLastRecord:
        // Record 100 loses its last three bytes, so reading ends at 99 and 100 is the next number
        // to give.
        fs::resize_file(segs.back(), fs::file_size(segs.back()) - 3);
        break;
      case RecoveryCase::GarbageAtEnd:
        std::ofstream(segs.back(), std::ios::app | std::ios::binary) << "\x10\0\0\0garbage";
        break;
      case RecoveryCase::ByteInFirstSegment: {
        std::fstream file(segs.front(), std::ios::in | std::ios::out | std::ios::binary);
        // These iterators read the buffer directly and set no end-of-file flag on the stream, so
        // the seekp below works without clear().
        std::string data((std::istreambuf_iterator<char>(file)), {});
        // The closing quote keeps W-60 and the like from matching. The +1 points at the hyphen, so
        // W-6 becomes W#6: the file keeps its length and only the content changes. Entry 6 is
        // lost, 1 to 5 stay.
        file.seekp(static_cast<std::streamoff>(data.find("W-6\"") + 1));
        file.put('#');
        break;
      }
      case RecoveryCase::OtherBoot: {
        std::ifstream in(copy / "state");
        std::string text((std::istreambuf_iterator<char>(in)), {});
        // Skips the five characters of the label and replaces the 36 after it with as many others,
        // so the rest of the file is unchanged.
        text.replace(text.find("boot ") + 5, 36, std::string(36, '0'));
        // The temporary stream closes at the end of the statement, so the new state is written
        // before Open reads it.
        std::ofstream(copy / "state", std::ios::trunc) << text;
        break;
      }
    }
    auto settingsCopy = settings;
    settingsCopy.dir = copy;
    auto journal = Open(settingsCopy);
    const auto seqs = Seqs(*journal);
    if (c.expectedFirstLost == 0) {
      EXPECT_EQ(seqs, Range(1, 100));
    } else {
      // Guards the iterator arithmetic below: with first lost 6 it takes begin() + 5, which needs
      // five entries.
      ASSERT_GE(seqs.size(), c.expectedFirstLost - 1);
      EXPECT_EQ(std::vector<std::uint64_t>(seqs.begin(), seqs.begin() + static_cast<std::ptrdiff_t>(c.expectedFirstLost - 1)),
                Range(1, c.expectedFirstLost - 1));
      EXPECT_EQ(std::count(seqs.begin(), seqs.end(), c.expectedFirstLost), 0);
      // False for the torn record, where 100 itself is the lost entry.
      if (c.expectedFirstLost < 100) {
        EXPECT_EQ(seqs.back(), 100u);  // later segments stay
      }
    }
    EXPECT_EQ(journal->NextSeq(), c.expectedNext);
    EXPECT_EQ(journal->Append(Entry(c.expectedNext)), c.expectedNext);
    EXPECT_EQ(Logged("not whole records"), c.expectedCutLines);
    // Only the jump to 65537 is announced with this line; the other cases continue from the last
    // number found.
    EXPECT_EQ(Logged("no number is given twice"), c.damage == RecoveryCase::OtherBoot ? 1u : 0u);
  }
}

TEST_F(JournalTest, BoundsDropTheOldestSegmentsFirst) {
  struct Case {
    const char* name;
    bool byAge;
  };
  for (const Case c : {Case{"bytes", false}, Case{"age", true}}) {
    SCOPED_TRACE(c.name);
    log_.clear();
    auto settings = Settings(c.name);
    settings.maxBytes = 32768;  // 8 segments of 4 KiB
    if (c.byAge) {
      // Raised to 1 MiB so that only the age can drop segments in this case.
      settings.maxBytes = 1 << 20;
      settings.maxAge = std::chrono::seconds(3600);
    }
    auto journal = Open(settings);
    // 400 messages of 100 bytes are 40000 bytes of text alone: over the 32768 of the first case,
    // so segments must go, and far below 1 MiB.
    Fill(*journal, 1, 400, 100);
    if (c.byAge) {
      // Every segment but the newest gets an old time; the bound by age takes them.
      const auto segs = SegmentFiles(settings.dir);
      // Closes the journal so that the file times can be changed and the folder opened again.
      journal.reset();
      // Writing i + 1 < size() spares the last segment and cannot wrap around on an empty list.
      for (std::size_t i = 0; i + 1 < segs.size(); ++i) {
        // Two hours is past the bound of 3600 seconds.
        fs::last_write_time(segs[i], fs::file_time_type::clock::now() - std::chrono::hours(2));
      }
      journal = Open(settings);
      journal->Sync();
      EXPECT_EQ(SegmentFiles(settings.dir).size(), 1u);
    }
    std::uint64_t bytes = 0;
    for (const auto& seg : SegmentFiles(settings.dir)) bytes += fs::file_size(seg);
    EXPECT_LE(bytes, settings.maxBytes);
    const auto seqs = Seqs(*journal);
    ASSERT_FALSE(seqs.empty());
    // Shows that something was dropped at all; without it the next check would also pass on a
    // complete journal.
    EXPECT_GT(seqs.front(), 1u);
    EXPECT_EQ(seqs, Range(seqs.front(), 400));  // the newest, without a hole
    EXPECT_EQ(journal->FirstSeq(), seqs.front());
    EXPECT_GT(Logged("journal: dropped the oldest segment"), 0u);
    // The line must name the setting that caused the drop.
    EXPECT_GT(Logged(c.byAge ? "older than --journal-max-age" : "--journal-max-bytes"), 0u);
  }
}

TEST_F(JournalTest, AnotherProgramReadsTheFilesOfAJournalInUse) {
  const auto settings = Settings();
  auto journal = Open(settings);
  Fill(*journal, 1, 200, 60);
  // The reader opens the folder while the journal holds it, which a second Journal::Open would
  // refuse.
  JournalReader reader(settings.dir);
  EXPECT_EQ(reader.Id(), journal->Id());
  // The last five of 200 start at 200 - 5 + 1 = 196 and come oldest first.
  EXPECT_EQ(SeqsOf(reader.ReadLast(5)), Range(196, 200));
  EXPECT_EQ(SeqsOf(reader.ReadLast(1000)), Range(1, 200));
  EXPECT_TRUE(reader.ReadLast(0).empty());
  // Starts at the number given, whatever the ReadLast calls before it have read.
  EXPECT_EQ(SeqsOf(reader.ReadFrom(150)), Range(150, 200));
  EXPECT_EQ(reader.ReadLast(1).front().message.getErrorCode(), "W-200");
  // A half-written record at the end is where the writer is: not an entry yet.
  std::ofstream(SegmentFiles(settings.dir).back(), std::ios::app | std::ios::binary) << "\x40\0\0";
  // The unfinished record does not count towards the two asked for.
  EXPECT_EQ(SeqsOf(JournalReader(settings.dir).ReadLast(2)), Range(199, 200));

  EXPECT_THROW(JournalReader(fs::path(temp_.path()) / "none"), StoreError);
}

TEST_F(JournalTest, EveryFsyncPolicyKeepsTheEntries) {
  for (const auto policy : {FsyncPolicy::Interval, FsyncPolicy::Always, FsyncPolicy::Never}) {
    // The policy's number gives each policy a journal of its own.
    auto settings = Settings("policy-" + std::to_string(static_cast<int>(policy)));
    settings.fsync = policy;
    {
      auto journal = Open(settings);
      Fill(*journal, 1, 40, 50);
      journal->Sync();
    }
    // Reopened after an orderly close, so this shows that each policy writes every entry, not what
    // would survive a power loss.
    auto journal = Open(settings);
    EXPECT_EQ(Seqs(*journal), Range(1, 40));
  }
}

}  // namespace
