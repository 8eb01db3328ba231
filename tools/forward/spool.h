// Spool: the forwarder's on-disk queue of entries on their way to the broker. An entry is
// written to the spool before the service's delivery returns, read from it by the publisher in
// the order it was written, and removed only once the broker acknowledged it; so nothing the
// forwarder accepted is lost when the broker, the service or the forwarder itself goes away.
//
// The files are a SegmentStore's (segmentstore.h: segments, CRCs, recovery of a damaged tail,
// numbering that never repeats), in a directory made with mode 0700 and locked by one
// forwarder at a time. A record is [u8 type length, type, payload]. The spool adds to the
// store what the forwarder needs: "acked", kept in the store's state file (every number below
// it is acknowledged or dropped), acknowledgements out of order, one reader that can rewind to
// what is not acknowledged, and the counts. A segment is deleted once every entry in it is
// acknowledged (or dropped).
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
// Threading: every member may be called from any thread; one mutex guards all state, the store
// included. Append does the write (and, with Always, the fsync) under it; Sync does its fsyncs
// outside it.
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

#include "segmentstore.h"

namespace vyr::tools::forward {

// The spool directory cannot be used (not made, not ours, in use by another forwarder).
using SpoolError = vyr::tools::StoreError;
using FsyncPolicy = vyr::tools::FsyncPolicy;
using vyr::tools::DefaultSegmentBytes;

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
  // 32 lowercase hex digits made when the spool was created: with the spool's own numbers it
  // names an entry when the service gave it none (a new spool has a new id).
  const std::string& Id() const { return id_; }
  // The number the next Append gives (read under the caller's own order of Appends).
  std::uint64_t NextSeq() const;
  const SpoolSettings& Settings() const { return settings_; }

 private:
  Spool(SpoolSettings settings, Log log);
  void OnDropped(std::uint64_t first, std::uint64_t last);
  void AdvanceLocked();
  void RemoveDoneLocked();

  const SpoolSettings settings_;
  const Log log_;

  mutable std::mutex mutex_;
  std::unique_ptr<SegmentStore> store_;         // guarded by mutex_
  SegmentStore::Cursor reader_;                 // the reader's place; guarded by mutex_
  std::uint64_t ackedBelow_ = 1;                // guarded by mutex_
  std::set<std::uint64_t> ackedAhead_;          // acknowledged, above ackedBelow_; by mutex_
  bool closed_ = false;                         // guarded by mutex_
  std::string id_;                              // fixed after Open
  SpoolStats counts_;                           // appended, acknowledged, dropped; by mutex_
};

}  // namespace vyr::tools::forward
