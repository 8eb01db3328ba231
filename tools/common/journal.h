// Journal: zorvane-logd's record of every entry it accepted, kept on disk before the entry is
// delivered, so that a client that was away, or a reader of the files, gets what it missed.
//
// Each entry gets a sequence number that grows by one and is never given twice (across
// restarts too), and the journal has an id: 128 random bits made when the journal is created,
// written as 32 lowercase hex digits in the file `id`. So (journal id, seq) names one entry for
// good; a journal made anew (its directory emptied) has another id.
//
// The files are a SegmentStore's (segmentstore.h): segments bounded together by maxBytes
// (oldest dropped first) and optionally by maxAge, with a CRC per record; a torn or damaged
// tail is cut at Open with one log line. A record holds the entry's JSON line (logjson.h). The
// directory is made with mode 0750 and its files 0640, so that the journal's group may read
// it (zorvane-monitor reads the files directly, JournalReader); on Windows they get the ACL
// they inherit from the folder the journal is made in (fileio.h). Only one service writes a
// journal at a time (a lock file, locked while the journal is open).
//
// Durability: Append has written the entry (handed it to the kernel) when it returns, so a
// SIGKILL of the service loses none; fsync (the setting) decides what a power loss may take:
// with Interval, what came since the last Sync, which the program calls every second.
//
// Threading: every member may be called from any thread; one mutex guards the store and the
// cursors' reads. Lifetime: owned by the service (shared with LogService); Close or the
// destructor records a clean end.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "loglevel.h"
#include "segmentstore.h"
#include "vyr/iface/zorvane/logmessage.h"

namespace vyr::tools {

struct JournalSettings {
  std::filesystem::path dir;
  std::uint64_t maxBytes = 256ull << 20;
  std::chrono::seconds maxAge{0};  // 0: no bound by age
  FsyncPolicy fsync = FsyncPolicy::Interval;
  std::uint64_t segmentBytes = 0;  // 0: the store's default for maxBytes
};

struct JournalEntry {
  std::uint64_t seq = 0;
  vyr::iface::zorvane::LogMessage message;
};

// The journal's files: the magic of its segments and their file name extension.
inline constexpr const char* kJournalMagic = "ZLOGJRN1";
inline constexpr const char* kJournalExtension = ".journal";

class Journal {
 public:
  // Raises StoreError when the directory cannot be used (not ours, open to others' writes, in
  // use by another service).
  static std::unique_ptr<Journal> Open(const JournalSettings& settings, Logger log);
  ~Journal();
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;

  const std::string& Id() const { return id_; }
  const std::filesystem::path& Dir() const { return dir_; }

  // Writes the entry and gives its number; nothing when it could not be written (logged).
  std::optional<std::uint64_t> Append(const vyr::iface::zorvane::LogMessage& message);

  // A reader's place in the journal (for a client that resumes); see SegmentStore::Cursor.
  using Cursor = SegmentStore::Cursor;
  // A cursor at the first entry kept at or above `seq`.
  Cursor CursorAt(std::uint64_t seq);
  // Up to `max` entries from `cursor` on; a record that is not an entry is passed over, logged.
  std::vector<JournalEntry> Read(Cursor& cursor, std::size_t max);

  std::uint64_t NextSeq() const;
  std::uint64_t FirstSeq() const;  // the oldest kept; NextSeq when empty

  // fsyncs what Interval owes, drops what maxAge says. Called by the program every second.
  void Sync();
  void Close();

 private:
  Journal(std::filesystem::path dir, std::string id, Logger log);

  const std::filesystem::path dir_;
  const std::string id_;
  const Logger log_;
  mutable std::mutex mutex_;
  std::unique_ptr<SegmentStore> store_;  // guarded by mutex_
};

// The journal's files read by another program (zorvane-monitor), by file permissions and
// without the lock.
class JournalReader {
 public:
  // Raises StoreError when `dir` is not a journal that can be read.
  explicit JournalReader(const std::filesystem::path& dir);

  const std::string& Id() const { return id_; }
  // Every entry with a number at or above `from`, oldest first. Records that are not entries
  // are passed over.
  std::vector<JournalEntry> ReadFrom(std::uint64_t from) const;
  // The last `count` entries (all of them when there are fewer), oldest first.
  std::vector<JournalEntry> ReadLast(std::size_t count) const;

  // Where a follower is: the entries from `next` on are still to come; the segment it reads
  // (by its first number) and how far.
  struct Follow {
    std::string id;  // the journal's; another one (a journal made anew) starts over
    std::uint64_t next = 0;
    std::uint64_t segment = 0;
    std::uint64_t offset = 0;
  };
  // The entries written since the last call, in order, as the files are now (listed anew, so
  // that new and dropped segments are seen); raises StoreError when the journal is gone.
  static std::vector<JournalEntry> ReadNew(const std::filesystem::path& dir, Follow& follow);

 private:
  std::string id_;
  std::unique_ptr<SegmentReader> reader_;
};

// 32 lowercase hex digits from the system's random source.
std::string MakeJournalId();

// Where the journal is when no directory is given: `journal` in the state directory systemd
// made for the service (STATE_DIRECTORY, the first of its list), else $XDG_STATE_HOME/zorvane, else
// ~/.local/state/zorvane (on Windows %LOCALAPPDATA%\zorvane; fileio::UserStateHome); nothing
// when none of them can be told (no HOME).
std::optional<std::filesystem::path> DefaultJournalDir();
// Makes the parents of `dir` that are missing (mode 0700, as the directories of a user's state
// are); false when one cannot be made (fileio::LastErrorText says why).
bool MakeJournalParents(const std::filesystem::path& dir);

}  // namespace vyr::tools
