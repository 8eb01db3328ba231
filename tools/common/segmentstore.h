// SegmentStore: an append-only store of numbered records in segment files, the one on-disk
// format behind the forwarder's spool and the service's journal. A record is written once,
// given the next sequence number of the store, and read back by any number of cursors in the
// order it was written; whole segments go when the owner no longer needs them or a bound says
// so, oldest first.
//
// Layout of the directory (made with settings.dirMode):
//   lock                      held locked while the store is open (fileio.h): one writer at a
//                             time
//   state                     the numbering (below) and the owner's values, rewritten through
//                             state.tmp
//   seg-<first seq><ext>      segment files: the owner's 8-byte magic, then records
//                             [u32 body length][u32 CRC-32 of the body][body: u64 seq, data]
// Segments are appended to until they reach segmentBytes, then a new one begins.
//
// Recovery (Open): every segment is read; a record that is cut short, fails its CRC or does not
// number on from the one before ends its segment, which is cut there with one log line (a torn
// tail after a crash, or damage: only the rest of that segment is lost).
//
// Sequence numbers: a number is never given twice, across reopen too. The state file keeps
// "floor" (every number below it was given), "reserved" (no number at or above it was given)
// and whether the last run closed the store. After a clean end, or a crash of the process on
// this same boot (everything written is still in the page cache), numbering goes on from the
// last record without a gap. After a crash of the machine the tail may be lost, so numbering
// goes on from "reserved", which is synced to disk before a number at or above it is given: a
// gap, never a repeat.
//
// Bounds (settings; what happens at each):
//   maxBytes      the segment files together; a record that does not fit drops the oldest
//                 segment first (the Dropped callback tells the owner which numbers went)
//   segmentBytes  one segment file; bounds work a segment at a time
//   maxAge        optional: a segment whose newest record is older goes (DropExpired)
//   record size   a record larger than a quarter of maxBytes is refused (logged)
//
// Durability (FsyncPolicy): what write() handed the kernel survives a crash of the process
// whatever the policy; fsync decides what survives a power loss.
//   Interval  the segments written to are fsynced by the owner's periodic TakeUnsynced().Run().
//   Always    every record is fsynced before Append returns.
//   Never     left to the kernel's write-back.
//
// Threading: not thread-safe; the owner serialises every call (its own mutex). Only
// PendingSync::Run is meant to run outside the owner's lock. Callbacks (Log, Dropped) run inside
// the call that caused them. Lifetime: the store owns its files; Close (or the destructor)
// records a clean end. SegmentReader reads a store's files from another process, without lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace vyr::tools {

// The store's directory cannot be used (not made, not ours, open to others, in use).
class StoreError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class FsyncPolicy { Interval, Always, Never };

// One open file of a store (fileio.h).
namespace fileio {
class File;
}
using StoreFile = fileio::File;

// "interval", "always", "never"; nothing for another text.
std::optional<FsyncPolicy> FsyncPolicyFromName(std::string_view name);

struct SegmentStoreSettings {
  std::filesystem::path dir;
  std::string what = "store";        // names the store in messages: "spool", "journal"
  std::string owner = "a program";   // in "in use by ...": "another forwarder"
  std::string magic = "ZSTORE01";    // exactly 8 bytes, opens every segment
  std::string extension = ".seg";    // of the segment files
  std::string maxBytesOption = "the bound";  // names the setting in the message of a refusal
  unsigned dirMode = 0700;           // the directory is made with it; group or others'
  unsigned fileMode = 0600;          // write permission is refused
  std::uint64_t maxBytes = 256ull << 20;
  std::uint64_t segmentBytes = 0;    // 0: a sixteenth of maxBytes, within 4 KiB to 8 MiB
  std::chrono::seconds maxAge{0};    // 0: no bound by age
  FsyncPolicy fsync = FsyncPolicy::Interval;
  std::uint64_t reserveBlock = 65536;  // numbers reserved by one sync of the state file
};

// The segment size for `maxBytes` when none is set.
std::uint64_t DefaultSegmentBytes(std::uint64_t maxBytes);

struct StoreRecord {
  std::uint64_t seq = 0;
  std::string data;
};

class SegmentStore {
 public:
  using Log = std::function<void(const std::string&)>;
  // A segment goes by a bound, with the numbers `first` to `last`: by maxAge when `byAge`, by
  // maxBytes otherwise.
  using Dropped = std::function<void(std::uint64_t first, std::uint64_t last, bool byAge)>;

  // A reader's place: the next record it reads. A cursor whose segment went moves on to the
  // oldest segment kept. Cursors are the owner's; many may read at once.
  struct Cursor {
    std::uint64_t segmentId = 0;
    std::uint64_t offset = 0;
    std::string buffer;  // bytes of the segment from bufferStart, read ahead
    std::uint64_t bufferSegment = 0;
    std::uint64_t bufferStart = 0;
  };

  // The fsyncs owed under FsyncPolicy::Interval, taken under the owner's lock and run outside
  // it.
  class PendingSync {
   public:
    void Run() const;

   private:
    friend class SegmentStore;
    std::vector<std::shared_ptr<StoreFile>> files_;
    std::filesystem::path dir_;
    bool syncDir_ = false;
    bool enabled_ = false;
    Log log_;
  };

  // Opens (or makes) the store: takes the lock, recovers the segments, cuts a damaged tail.
  // Raises StoreError when the directory cannot be used.
  static std::unique_ptr<SegmentStore> Open(const SegmentStoreSettings& settings, Log log,
                                            Dropped dropped);
  ~SegmentStore();
  SegmentStore(const SegmentStore&) = delete;
  SegmentStore& operator=(const SegmentStore&) = delete;

  // Writes one record and gives its number; nothing when it could not be written (too large,
  // the write failed, closed), which is logged.
  std::optional<std::uint64_t> Append(std::string_view data);

  // The owner's values in the state file, as read at Open and set since; written with the
  // next state write (WriteState, RemoveBelow, a reservation, Close).
  std::optional<std::string> Value(const std::string& key) const;
  void SetValue(const std::string& key, std::string value);
  void WriteState(bool sync);
  // Writes the state (not synced) when the floor or a value changed since it was last written.
  void WriteStateIfChanged();

  // Raises the number the next record gets to at least `seq` (numbers below were given).
  void RaiseNext(std::uint64_t seq);

  // Removes the segments whose records are all below `seq`, but the one written to; the state
  // (with the owner's values) is written first when it changed.
  void RemoveBelow(std::uint64_t seq);
  // Drops the segments whose newest record is older than maxAge (the Dropped callback runs).
  void DropExpired(std::chrono::system_clock::time_point now);

  Cursor Begin() const;
  // A cursor at the first record kept with a number at or above `seq`.
  Cursor At(std::uint64_t seq);
  // Up to `max` records from `cursor` on, oldest first; the cursor moves past them. A record
  // that cannot be read (damaged since Open) ends its segment for this cursor, logged.
  std::vector<StoreRecord> Read(Cursor& cursor, std::size_t max);
  bool HasMore(const Cursor& cursor) const;

  // Whether `seq` is a number of a segment kept; the lowest number kept at or above `seq`
  // (NextSeq when none); how many numbers at or above `seq` are kept.
  bool Contains(std::uint64_t seq) const;
  std::uint64_t KeptFrom(std::uint64_t seq) const;
  std::uint64_t CountFrom(std::uint64_t seq) const;

  PendingSync TakeUnsynced();

  // Records a clean end; Append refuses from then on.
  void Close();
  bool IsClosed() const { return closed_; }

  std::uint64_t NextSeq() const { return nextSeq_; }
  std::uint64_t FirstSeq() const;  // the oldest number kept; NextSeq when empty
  std::uint64_t Bytes() const { return totalBytes_; }
  std::size_t SegmentCount() const { return segments_.size(); }
  const SegmentStoreSettings& Settings() const { return settings_; }

 private:
  struct Segment;

  SegmentStore(SegmentStoreSettings settings, Log log, Dropped dropped);
  void Recover();
  bool Rotate();
  void DropOldest(bool byAge);
  void RemoveFront();
  Segment* Find(std::uint64_t seq) const;
  std::optional<StoreRecord> ReadRecord(Segment& segment, Cursor& cursor);
  std::filesystem::path PathOf(std::uint64_t firstSeq) const;

  const SegmentStoreSettings settings_;
  const Log log_;
  const Dropped dropped_;
  std::shared_ptr<StoreFile> lock_;
  std::deque<std::unique_ptr<Segment>> segments_;  // oldest first; the last is written to
  bool writing_ = false;                            // when this is set
  std::uint64_t totalBytes_ = 0;
  std::uint64_t nextSeq_ = 1;
  std::uint64_t floor_ = 1;
  std::uint64_t stateFloor_ = 0;  // floor_ as last written
  std::uint64_t reserved_ = 1;
  std::map<std::string, std::string> values_;
  bool valuesChanged_ = false;
  std::uint64_t nextSegmentId_ = 1;
  std::vector<std::shared_ptr<StoreFile>> unsynced_;
  bool dirUnsynced_ = false;
  bool closed_ = true;  // until recovered: a store that failed to open touches nothing
  std::string boot_;
};

// A store's segments read from another process (or the same), without the lock: what a reader
// of the files sees. A torn record at the end of the newest segment is where its writer is at.
class SegmentReader {
 public:
  // Raises StoreError when `dir` cannot be read.
  SegmentReader(std::filesystem::path dir, std::string magic, std::string extension);

  // The segment files, oldest first (the first number of each, and its path).
  const std::vector<std::pair<std::uint64_t, std::filesystem::path>>& Segments() const {
    return segments_;
  }
  // The whole records of one segment file, in order; a damaged record ends it.
  std::vector<StoreRecord> ReadSegment(const std::filesystem::path& path) const;
  // The whole records from byte `offset` on (0: the start), and `offset` moved past them: a
  // record not yet whole is read at the next call.
  std::vector<StoreRecord> ReadSegment(const std::filesystem::path& path,
                                       std::uint64_t& offset) const;
  // An owner value of the state file.
  std::optional<std::string> Value(const std::string& key) const;

 private:
  std::filesystem::path dir_;
  std::string magic_;
  std::vector<std::pair<std::uint64_t, std::filesystem::path>> segments_;
};

}  // namespace vyr::tools
