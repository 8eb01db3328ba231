// The file calls behind the journal (fileio.h) as the segment store relies on them, on each
// system: a lock that a second open refuses, appends that follow a cut, a name that goes at
// once when an open file is removed and that a reader does not keep from being replaced, and
// the durable clients' positions that keep their users (uids, SIDs) across a restart.
#include "fileio.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "positions.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
namespace fileio = vyr::tools::fileio;
using fileio::File;
using fileio::OpenFor;

class FileIoTest : public ::testing::Test {
 protected:
  fs::path Path(const std::string& name) const { return fs::path(temp_.path()) / name; }
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& item : fs::directory_iterator(temp_.path())) {
      names.push_back(item.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  static void Write(File& file, const std::string& text) {
    ASSERT_TRUE(file.WriteAll(text.data(), text.size())) << fileio::LastErrorText();
  }

  vyr::testing::TempDir temp_;
};

TEST_F(FileIoTest, OneLockPerFileAndItGoesWithItsHolder) {
  auto first = File::Open(Path("lock"), OpenFor::Lock, 0640);
  ASSERT_TRUE(first) << fileio::LastErrorText();
  EXPECT_TRUE(first->TryLock());
  auto second = File::Open(Path("lock"), OpenFor::Lock, 0640);
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->TryLock());  // another open file of it, in this same process
  // The locked file can still be read (a copy of the folder).
  EXPECT_EQ(fileio::ReadFrom(Path("lock")), std::string());
  first.reset();
  EXPECT_TRUE(second->TryLock());
}

TEST_F(FileIoTest, WritesReadsAndCuts) {
  auto file = File::Open(Path("seg"), OpenFor::Append, 0640);
  ASSERT_TRUE(file);
  Write(*file, "magic123");
  Write(*file, "record-1");
  ASSERT_TRUE(file->Datasync());
  // A record that failed halfway is cut off; the next one follows the cut, not the old end.
  Write(*file, "half");
  ASSERT_TRUE(file->Truncate(16));
  Write(*file, "record-2");
  EXPECT_EQ(fileio::ReadFrom(Path("seg")), "magic123record-1record-2");
  EXPECT_EQ(fileio::ReadFrom(Path("seg"), 8), "record-1record-2");
  EXPECT_EQ(fileio::ReadFrom(Path("none")), std::nullopt);

  auto reader = File::Open(Path("seg"), OpenFor::Read, 0);
  ASSERT_TRUE(reader);
  std::string bytes(8, '\0');
  EXPECT_TRUE(reader->ReadAt(bytes.data(), 8, 16));
  EXPECT_EQ(bytes, "record-2");
  EXPECT_FALSE(reader->ReadAt(bytes.data(), 8, 20));  // past the end
  EXPECT_FALSE(File::Open(Path("none"), OpenFor::Read, 0));
  EXPECT_FALSE(fileio::LastErrorText().empty());

  // Opened to be replaced, a file starts empty again.
  auto again = File::Open(Path("seg"), OpenFor::Replace, 0640);
  ASSERT_TRUE(again);
  Write(*again, "new");
  again.reset();
  EXPECT_EQ(fileio::ReadFrom(Path("seg")), "new");
}

TEST_F(FileIoTest, AnOpenFileRemovedLosesItsNameAtOnceAndAReaderDoesNotHoldAReplace) {
  auto writer = File::Open(Path("seg-1"), OpenFor::Append, 0640);
  auto reader = File::Open(Path("seg-1"), OpenFor::Read, 0);
  ASSERT_TRUE(writer && reader);
  Write(*writer, "bytes");
  ASSERT_TRUE(fileio::Remove(Path("seg-1"))) << fileio::LastErrorText();
  // Gone by its name while its handles are still open (on Windows a "seg-1.removed-..." stays
  // until they close, which no reader of segments lists).
  const auto names = Names();
  EXPECT_EQ(std::count(names.begin(), names.end(), "seg-1"), 0);
  // The name can be made again at once.
  auto next = File::Open(Path("seg-1"), OpenFor::Append, 0640);
  ASSERT_TRUE(next) << fileio::LastErrorText();
  next.reset();
  EXPECT_FALSE(fileio::Remove(Path("none")));

  // A file replaced while a reader of it reads: the reader gets the old bytes, the replace is
  // done (on Windows once the reader closed it).
  std::ofstream(Path("state"), std::ios::binary) << "old";
  std::ofstream(Path("state.tmp"), std::ios::binary) << "new";
  std::shared_ptr<File> open = File::Open(Path("state"), OpenFor::Read, 0);
  ASSERT_TRUE(open);
  std::string old(3, '\0');
  std::thread read([&] {
    EXPECT_TRUE(open->ReadAt(old.data(), 3, 0));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    open.reset();
  });
  EXPECT_TRUE(fileio::Replace(Path("state.tmp"), Path("state"))) << fileio::LastErrorText();
  read.join();
  EXPECT_EQ(old, "old");
  EXPECT_EQ(fileio::ReadFrom(Path("state")), "new");
  reader.reset();
  writer.reset();
  EXPECT_EQ(Names(), (std::vector<std::string>{"seg-1", "state"}));
}

TEST_F(FileIoTest, DirectoriesTimesAndWhoWeAre) {
  EXPECT_TRUE(fileio::MakeDirectory(Path("dir"), 0750));
  EXPECT_TRUE(fileio::MakeDirectory(Path("dir"), 0750));  // there already
  std::ofstream(Path("file")) << "x";
  EXPECT_FALSE(fileio::MakeDirectory(Path("file") / "below", 0750));
  const auto info = fileio::InspectDirectory(Path("dir"));
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->directory);
  EXPECT_TRUE(info->ours);
  EXPECT_FALSE(info->othersMayWrite);
  EXPECT_FALSE(fileio::InspectDirectory(Path("file"))->directory);
  EXPECT_FALSE(fileio::InspectDirectory(Path("none")));

  const auto modified = fileio::ModifiedTime(Path("file"));
  ASSERT_TRUE(modified);
  const auto age = std::chrono::system_clock::now() - *modified;
  EXPECT_LT(std::chrono::abs(age), std::chrono::minutes(5));
  EXPECT_FALSE(fileio::ModifiedTime(Path("none")));

  // Two journal ids' worth of random bytes differ.
  unsigned char a[16] = {}, b[16] = {};
  ASSERT_TRUE(fileio::RandomBytes(a, sizeof a));
  ASSERT_TRUE(fileio::RandomBytes(b, sizeof b));
  EXPECT_FALSE(std::equal(a, a + 16, b));
  // The boot is named the same each time, in the shape the state file keeps.
  EXPECT_EQ(fileio::BootId().size(), 36u);
  EXPECT_EQ(fileio::BootId(), fileio::BootId());
  EXPECT_FALSE(fileio::CurrentUser().empty());
}

TEST_F(FileIoTest, PositionsKeepTheirUsersAcrossARestart) {
  const auto quiet = [](vyr::tools::LogLevel, const std::string&) {};
  {
    vyr::tools::Positions positions(temp_.path(), {"keep-*"}, quiet);
    positions.Set("keep-uid", "1000", 5);
    positions.Set("keep-sid", "S-1-5-21-1004336348-1177238915-682003330-1001", 7);
    positions.Set("keep-unknown", "", 9);  // no user told: kept as not known
    positions.Acknowledged("keep-uid", 11);
    positions.Save();
  }
  std::ofstream(Path("positions"), std::ios::app) << "6b6565702d78 root 3\n";  // no user
  std::vector<std::string> logged;
  vyr::tools::Positions positions(temp_.path(), {"keep-*"},
                                  [&](vyr::tools::LogLevel, const std::string& text) {
                                    logged.push_back(text);
                                  });
  struct Case {
    const char* name;
    std::string user;
    std::uint64_t next;
  };
  for (const Case& c : {Case{"keep-uid", "1000", 12},
                        Case{"keep-sid", "S-1-5-21-1004336348-1177238915-682003330-1001", 7},
                        Case{"keep-unknown", "-1", 9}}) {
    SCOPED_TRACE(c.name);
    const auto found = positions.Find(c.name);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->user, c.user);
    EXPECT_EQ(found->next, c.next);
  }
  EXPECT_FALSE(positions.Find("keep-x"));
  EXPECT_EQ(logged, std::vector<std::string>{"positions: line 4 cannot be read; passed over"});
  EXPECT_TRUE(positions.IsDurable("keep-1"));
  EXPECT_FALSE(positions.IsDurable("other"));
}

}  // namespace
