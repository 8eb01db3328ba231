// Spool: the forwarder's on-disk queue of entries on their way to the broker. An entry is
// written to the spool before the service's delivery returns, read from it by the publisher in
// the order it was written, and removed only once the broker acknowledged it; so nothing the
// forwarder accepted is lost when the broker, the service or the forwarder itself goes away.
//
// Layout of the directory (made with mode 0700):
//   lock                        held with flock while a forwarder uses the spool: one at a time
//   state                       the sequence numbers (below), rewritten through state.tmp
//   seg-<first seq>.spool       segment files: an 8-byte magic, then records
//                               [u32 body length][u32 CRC-32 of the body]
//                               [body: u64 seq, u8 type length, type, payload]
// Segments are appended to until they reach the segment size, then a new one begins; a segment
// is deleted once every entry in it is acknowledged (or dropped).
//
// Sequence numbers: every entry gets the next number of this spool; a number is never given
// twice, across restarts too. The state file keeps "acked": every number below it is
// acknowledged or dropped, and "reserved": no number at or above it was given yet. On a clean
// start (the last run closed the spool, or it ended in a crash of the process on this same
// boot, when everything written is still in the page cache) numbering goes on from the last
// entry in the spool, without a gap. After a crash of the machine the spool's tail may be lost,
// so numbering goes on from "reserved", which is synced to disk before a number at or above it
// is given: a gap, never a repeat.
//
// Bounds (each a setting of the program):
//   maxBytes      the segment files together; an entry that does not fit drops the oldest
//                 segment, and its entries not acknowledged are counted as dropped and logged
//   segmentBytes  one segment file; dropping when full works a segment at a time
//   record size   an entry larger than a quarter of maxBytes is refused (counted, logged)
//
// Durability (FsyncPolicy): what write() has handed the kernel survives a crash of the process
// whatever the policy; fsync decides what survives a power loss.
//   Interval  (default) the segments written to are fsynced by Sync, which the program calls
//             every fsyncInterval: a power loss loses at most the entries of the last interval.
//   Always    every entry is fsynced before Append returns: nothing is lost to a power loss,
//             at the price of one disk flush per entry.
//   Never     left to the kernel's write-back.
//
// Threading: every member may be called from any thread; one mutex guards all state. Append
// does the write (and, with Always, the fsync) under it; Sync does its fsyncs outside it.
// Lifetime: the spool owns its files; Close (or the destructor) records a clean end.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace vyr::tools::forward {

// The spool directory cannot be used (not made, not ours, in use by another forwarder).
class SpoolError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class FsyncPolicy { Interval, Always, Never };

struct SpoolSettings {
  std::filesystem::path dir;
  std::uint64_t maxBytes = 256ull << 20;
  // 0: a sixteenth of maxBytes, within 4 KiB to 8 MiB.
  std::uint64_t segmentBytes = 0;
  FsyncPolicy fsync = FsyncPolicy::Interval;
  // Numbers reserved by one sync of the state file.
  std::uint64_t reserveBlock = 65536;
};

struct SpoolEntry {
  std::uint64_t seq = 0;
  std::string type;
  std::string payload;
};

struct SpoolStats {
  std::uint64_t pending = 0;       // in the spool, not acknowledged
  std::uint64_t bytes = 0;         // of the segment files
  std::uint64_t segments = 0;
  std::uint64_t appended = 0;      // since Open
  std::uint64_t acknowledged = 0;  // since Open
  std::uint64_t dropped = 0;       // since Open: removed unacknowledged when full, or refused
  std::uint64_t nextSeq = 0;
  std::uint64_t ackedBelow = 0;    // every number below is acknowledged or dropped
};

class Spool {
 public:
  using Log = std::function<void(const std::string&)>;

  // Opens (or makes) the spool in settings.dir: recovers the segments, cuts a torn last
  // record, and logs what it found. Raises SpoolError when the directory cannot be used.
  static std::unique_ptr<Spool> Open(const SpoolSettings& settings, Log log);
  ~Spool();
  Spool(const Spool&) = delete;
  Spool& operator=(const Spool&) = delete;

  // Writes one entry and gives its number; nothing when it could not be written (too large,
  // or the write failed), which is logged and counted as dropped.
  std::optional<std::uint64_t> Append(std::string_view type, std::string_view payload);

  // Up to `max` entries after those read already, oldest first; acknowledged ones are passed
  // over.
  std::vector<SpoolEntry> ReadNext(std::size_t max);
  // True when ReadNext would give something.
  bool HasUnread() const;

  // The broker acknowledged `seq`; unknown or repeated numbers are ignored.
  void Acknowledge(std::uint64_t seq);

  // What was read and not acknowledged is read again, in order (the connection was lost).
  void Rewind();

  // With FsyncPolicy::Interval: fsyncs what was written since the last Sync. Also keeps the
  // state file current. Called by the program at its fsync interval.
  void Sync();

  // Records a clean end; the spool refuses further entries.
  void Close();

  SpoolStats Stats() const;
  const SpoolSettings& Settings() const { return settings_; }

 private:
  class File;
  struct Segment;
  struct State {
    std::uint64_t ackedBelow = 1;
    std::uint64_t reserved = 1;
    std::string boot;
    bool clean = false;
  };

  Spool(SpoolSettings settings, Log log);
  void Recover();
  void WriteStateLocked(bool sync);
  bool RotateLocked();
  void DropOldestLocked();
  void AdvanceLocked();
  void RemoveDoneLocked();
  Segment* FindLocked(std::uint64_t seq);
  std::optional<SpoolEntry> ReadRecordLocked(Segment& segment, std::uint64_t& offset);
  std::filesystem::path PathOf(std::uint64_t firstSeq) const;

  const SpoolSettings settings_;
  const Log log_;
  std::unique_ptr<File> lock_;

  mutable std::mutex mutex_;
  // Oldest first; the last one is written to when `writing_` is set.   guarded by mutex_
  std::deque<std::unique_ptr<Segment>> segments_;
  bool writing_ = false;                        // guarded by mutex_
  std::uint64_t totalBytes_ = 0;                // guarded by mutex_
  std::uint64_t nextSeq_ = 1;                   // guarded by mutex_
  std::uint64_t ackedBelow_ = 1;                // guarded by mutex_
  std::uint64_t stateAckedBelow_ = 0;           // ackedBelow_ as last written; guarded by mutex_
  std::uint64_t reserved_ = 1;                  // guarded by mutex_
  std::set<std::uint64_t> ackedAhead_;          // acknowledged, above ackedBelow_; by mutex_
  std::uint64_t readSegmentId_ = 0;             // the reader's place; guarded by mutex_
  std::uint64_t readOffset_ = 0;                // guarded by mutex_
  std::uint64_t nextSegmentId_ = 1;             // guarded by mutex_
  std::vector<std::shared_ptr<File>> unsynced_;  // written since the last Sync; by mutex_
  bool dirUnsynced_ = false;                    // guarded by mutex_
  bool closed_ = true;  // until recovered (a spool that failed to open touches nothing); by mutex_
  std::string boot_;                            // fixed after Open
  SpoolStats counts_;                           // appended, acknowledged, dropped; by mutex_
};

// The segment size for `maxBytes` when none is set.
std::uint64_t DefaultSegmentBytes(std::uint64_t maxBytes);

}  // namespace vyr::tools::forward
