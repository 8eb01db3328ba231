/*
 * Keeps numbered, checksummed records in a queue of append-only files and picks the queue up again
 * after a restart. Open checks the directory, takes the lock and then runs Recover, which rebuilds
 * the segment list by scanning the files and settles the next number from them and the state file.
 * Append makes room at the front, rotates and reserves numbers when needed, then writes at the
 * back; the running byte and number counts are the shared state the bounds, cursors and counting
 * methods work from. Reading goes by segment id and byte offset, so it survives removals.
 * SegmentReader uses the same record scan on the files alone and shares no memory with a store.
 */
#include "segmentstore.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

#include "fileio.h"

namespace vyr::tools {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kHeaderBytes = 8;        // the magic
constexpr std::uint64_t kRecordHeaderBytes = 8;  // body length, CRC
constexpr std::uint64_t kSeqBytes = 8;           // the body opens with the number
constexpr std::uint64_t kReadAhead = 256 << 10;  // one pread of a cursor at least this much

// The usual reflected CRC-32 with inverted start and end: the nine characters "123456789" give
// 0xCBF43926. The table is built on the first call, and the language makes that initialisation
// happen once even with several threads.
std::uint32_t Crc32(const char* data, std::size_t size) {
  static const auto table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  std::uint32_t crc = 0xFFFFFFFFu;
  for (std::size_t i = 0; i < size; ++i) {
    crc = table[(crc ^ static_cast<unsigned char>(data[i])) & 0xFF] ^ (crc >> 8);
  }
  return crc ^ 0xFFFFFFFFu;
}

// Appends the bytes of `value` in the machine's own byte order; Get reads them back the same way,
// so files do not carry over to a machine of the other byte order.
template <typename T>
void Put(std::string& out, T value) {
  char bytes[sizeof(T)];
  std::memcpy(bytes, &value, sizeof(T));
  out.append(bytes, sizeof(T));
}

// Copies instead of casting the pointer, because a record may start at any byte and `at` need not
// be aligned. The caller has checked that sizeof(T) bytes are there.
template <typename T>
T Get(const char* at) {
  T value;
  std::memcpy(&value, at, sizeof(T));
  return value;
}

std::string ErrnoText(const std::string& what) { return what + ": " + fileio::LastErrorText(); }

// "seg-<20 digits><extension>": the first number of the segment, or nothing for another name.
std::optional<std::uint64_t> SegmentNumber(const std::string& name, const std::string& extension) {
  // The exact length is checked first, so the fixed positions below are in range: 4 for the
  // prefix, 20 digits, then the extension from position 24. "seg-00000000000000000042.seg" gives
  // 42.
  if (name.size() != 4 + 20 + extension.size() || name.rfind("seg-", 0) != 0 ||
      name.compare(24, extension.size(), extension) != 0) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  for (std::size_t i = 4; i < 24; ++i) {
    if (name[i] < '0' || name[i] > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(name[i] - '0');
  }
  return value;
}

std::vector<std::pair<std::uint64_t, fs::path>> ListSegments(const fs::path& dir,
                                                             const std::string& extension,
                                                             const std::string& what) {
  std::vector<std::pair<std::uint64_t, fs::path>> files;
  std::error_code error;
  for (const auto& item : fs::directory_iterator(dir, error)) {
    if (const auto n = SegmentNumber(item.path().filename().string(), extension)) {
      files.emplace_back(*n, item.path());
    }
  }
  if (error) {
    throw StoreError("cannot list the " + what + " directory " + dir.string() + ": " +
                     error.message());
  }
  // A directory is listed in no particular order. Recover needs ascending first numbers, since it
  // checks each segment against the last number of the one before.
  std::sort(files.begin(), files.end());
  return files;
}

std::string ReadWholeFile(const fs::path& path) { return fileio::ReadFrom(path).value_or(""); }

// The whole records of a segment's bytes, each numbered above the one before (and above
// `after`): `record` for each; gives the length of the good part.
std::uint64_t ScanRecords(const std::string& data, const std::string& magic, std::uint64_t after,
                          const std::function<void(std::uint64_t, std::string_view)>& record) {
  // 0 means not a segment of this store, while a segment with the right magic and no whole record
  // gives 8. Offset-keeping callers rely on the difference.
  if (data.size() < kHeaderBytes || data.compare(0, kHeaderBytes, magic) != 0) return 0;
  std::uint64_t good = kHeaderBytes;
  while (good + kRecordHeaderBytes <= data.size()) {
    const auto length = Get<std::uint32_t>(data.data() + good);
    const auto crc = Get<std::uint32_t>(data.data() + good + 4);
    const char* body = data.data() + good + kRecordHeaderBytes;
    // The loop condition ensures that the subtraction cannot wrap, and a length under 8 would make
    // the data length below wrap. Both are checked before the CRC reads `length` bytes.
    if (length < kSeqBytes || length > data.size() - good - kRecordHeaderBytes) break;
    if (Crc32(body, length) != crc) break;
    const auto seq = Get<std::uint64_t>(body);
    // Numbers must rise but may leave gaps, as they do after Recover skips to a reserved number; a
    // repeated or lower number ends the scan.
    if (seq <= after) break;
    record(seq, std::string_view(body + kSeqBytes, length - kSeqBytes));
    after = seq;
    // A record with 5 bytes of data has length 13 and takes 21 bytes in the file, so the first one
    // moves `good` from 8 to 29.
    good += kRecordHeaderBytes + length;
  }
  return good;
}

void SyncDir(const fs::path& dir) { fileio::SyncDirectory(dir); }

}  // namespace

// One segment file. Its numbers run from `first` to `last` (`count` records, ascending).
struct SegmentStore::Segment {
  // Ids rise with the order in segments_ and are not reused in this store object, so a cursor can
  // tell that its segment went and which one follows. They are not stored on disk.
  std::uint64_t id = 0;
  fs::path path;
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  std::uint64_t count = 0;
  // The good length of the file, magic included: the offset where the next record starts, the
  // limit for readers, and this segment's share of totalBytes_.
  std::uint64_t bytes = kHeaderBytes;
  std::chrono::system_clock::time_point newest{};  // when its last record was written
  std::shared_ptr<StoreFile> writer;               // while it is the segment written to
  std::shared_ptr<StoreFile> reader;               // opened on the first read

  // Works from the number range, without reading records: with numbers 10 to 19, `from` 15 gives 5
  // and `from` 3 gives 10.
  std::uint64_t CountFrom(std::uint64_t from) const {
    if (count == 0 || last < from) return 0;
    return last - std::max(first, from) + 1;
  }
};

std::optional<FsyncPolicy> FsyncPolicyFromName(std::string_view name) {
  if (name == "interval") return FsyncPolicy::Interval;
  if (name == "always") return FsyncPolicy::Always;
  if (name == "never") return FsyncPolicy::Never;
  return std::nullopt;
}

// 256 MiB would give 16 MiB and is held to 8 MiB; 1 MiB gives 64 KiB; 32 KiB would give 2 KiB and
// is raised to 4096 bytes.
std::uint64_t DefaultSegmentBytes(std::uint64_t maxBytes) {
  return std::clamp<std::uint64_t>(maxBytes / 16, 4096, 8ull << 20);
}

// Works only on what TakeUnsynced put into this object. The shared pointers keep a file open here
// even if the store has rotated away from it or removed it meanwhile.
void SegmentStore::PendingSync::Run() const {
  if (!enabled_) return;
  for (const auto& file : files_) {
    if (!file->Datasync() && log_) log_(ErrnoText("fsync of " + file->path().string()));
  }
  // Syncing a new segment's contents does not by itself make its directory entry durable; this
  // does, when a segment was made since the last take.
  if (syncDir_) SyncDir(dir_);
}

SegmentStore::SegmentStore(SegmentStoreSettings settings, Log log, Dropped dropped)
    : settings_(std::move(settings)), log_(std::move(log)), dropped_(std::move(dropped)) {}

SegmentStore::~SegmentStore() { Close(); }

// Zero-padding to 20 digits fits the largest 64-bit number and gives the fixed width that
// SegmentNumber demands when the name is read back.
fs::path SegmentStore::PathOf(std::uint64_t firstSeq) const {
  char name[32];
  std::snprintf(name, sizeof name, "seg-%020llu", static_cast<unsigned long long>(firstSeq));
  return settings_.dir / (name + settings_.extension);
}

std::unique_ptr<SegmentStore> SegmentStore::Open(const SegmentStoreSettings& given, Log log,
                                                 Dropped dropped) {
  // The store's settings_ are const, so defaults are filled in on this copy before the store is
  // constructed.
  SegmentStoreSettings settings = given;
  if (settings.magic.size() != kHeaderBytes) throw StoreError("a store's magic is 8 bytes");
  if (settings.segmentBytes == 0) settings.segmentBytes = DefaultSegmentBytes(settings.maxBytes);
  // With a block of 0, reserved_ would equal nextSeq_ and the number given would not lie below the
  // recorded reservation. A block of 1 keeps the rule at the price of a state write for each
  // record.
  if (settings.reserveBlock == 0) settings.reserveBlock = 1;
  const fs::path& dir = settings.dir;
  const std::string& what = settings.what;
  if (!fileio::MakeDirectory(dir, settings.dirMode)) {
    throw StoreError(ErrnoText("cannot make the " + what + " directory " + dir.string()));
  }
  const auto st = fileio::InspectDirectory(dir);
  if (!st) {
    throw StoreError(ErrnoText("cannot use the " + what + " directory " + dir.string()));
  }
  if (!st->directory) throw StoreError("the " + what + " " + dir.string() + " is not a directory");
  if (!st->ours) {
    throw StoreError("the " + what + " directory " + dir.string() + " belongs to another user");
  }
  if (st->othersMayWrite) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%o", settings.dirMode);
    throw StoreError("others may write to the " + what + " directory " + dir.string() +
                     " (chmod " + mode + " it)");
  }

  const fs::path lockPath = dir / "lock";
  std::unique_ptr<SegmentStore> store(
      new SegmentStore(std::move(settings), std::move(log), std::move(dropped)));
  store->lock_ = StoreFile::Open(lockPath, fileio::OpenFor::Lock, store->settings_.fileMode);
  if (!store->lock_) throw StoreError(ErrnoText("cannot open " + lockPath.string()));
  // The lock must be held before Recover, which truncates and deletes files that a running writer
  // could still be using.
  if (!store->lock_->TryLock()) {
    throw StoreError("the " + what + " " + dir.string() + " is in use by " +
                     store->settings_.owner);
  }
  // Set before Recover, which compares it with the boot id in the state file and then writes it to
  // the new one.
  store->boot_ = fileio::BootId();
  store->Recover();
  return store;
}

// Reads the state file, rebuilds segments_ from the files, chooses the next number and writes a
// state marked as not clean. The segments found are not written to again: writing_ stays false, so
// the first Append starts a new file.
void SegmentStore::Recover() {
  const fs::path& dir = settings_.dir;
  const std::string& what = settings_.what;

  std::uint64_t floor = 1;
  std::uint64_t reserved = 1;
  std::string boot;
  bool clean = false;
  bool haveState = false;
  {
    std::ifstream in(dir / "state");
    std::string line;
    while (std::getline(in, line)) {
      const auto space = line.find(' ');
      if (space == std::string::npos) continue;
      haveState = true;
      const std::string key = line.substr(0, space);
      const std::string value = line.substr(space + 1);
      // Text that is no number counts as 0, which has no effect for either key: floor is raised to
      // 1 below, and a reserved of 0 is not above nextSeq_.
      const auto number = [&] {
        try {
          return static_cast<std::uint64_t>(std::stoull(value));
        } catch (const std::exception&) {
          return std::uint64_t{0};
        }
      };
      if (key == "floor") floor = number();
      else if (key == "reserved") reserved = number();
      else if (key == "boot") boot = value;
      else if (key == "clean") clean = value == "1";
      else values_[key] = value;
    }
  }

  // Carried from segment to segment, so a file whose records do not number on from the earlier
  // files is cut at that point.
  std::uint64_t lastSeq = 0;
  for (const auto& [number, path] : ListSegments(dir, settings_.extension, what)) {
    const std::string data = ReadWholeFile(path);
    auto segment = std::make_unique<Segment>();
    segment->path = path;
    const std::uint64_t good =
        ScanRecords(data, settings_.magic, lastSeq, [&](std::uint64_t seq, std::string_view) {
          if (segment->count == 0) segment->first = seq;
          segment->last = seq;
          ++segment->count;
        });
    if (segment->count > 0) lastSeq = segment->last;
    if (good < data.size()) {
      log_(what + ": " + path.filename().string() + ": " + std::to_string(data.size() - good) +
           " bytes from offset " + std::to_string(good) +
           " are not whole records (cut short by a crash, or damaged); they are removed");
      if (const auto file = StoreFile::Open(path, fileio::OpenFor::Write, settings_.fileMode)) {
        file->Truncate(good);
      }
    }
    // Such a file could bear the very name Rotate picks next, as a segment is named by the number
    // expected first. Left in place, it could get a second magic appended after its old bytes.
    if (segment->count == 0) {
      fileio::Remove(path);
      continue;
    }
    // Records carry no time, so the file's modification time stands in for that of the last record
    // when DropExpired judges the age.
    if (const auto modified = fileio::ModifiedTime(path)) segment->newest = *modified;
    segment->bytes = good;
    segment->id = nextSegmentId_++;
    totalBytes_ += good;
    segments_.push_back(std::move(segment));
  }

  floor_ = std::max<std::uint64_t>(1, floor);
  // The floor matters when segments were removed: with none left and a floor of 501, numbering
  // goes on at 501 and not at 1.
  nextSeq_ = std::max<std::uint64_t>(floor_, lastSeq + 1);
  // The last record found can be believed if there is no earlier state, the last run closed, or
  // the machine has not restarted since. An unknown boot id does not count as the same boot.
  const bool trusted = !haveState || clean || (!boot_.empty() && boot == boot_);
  // For example, a new store reserves up to 65537. If the machine then fails and the last record
  // found is 1200, the next number is 65537 and not 1201, since 1201 and later may have been given
  // and lost.
  if (!trusted && reserved > nextSeq_) {
    log_(what + ": the last run did not end cleanly and the machine restarted since; numbering "
         "goes on at " + std::to_string(reserved) + " instead of " + std::to_string(nextSeq_) +
         ", so that no number is given twice");
    nextSeq_ = reserved;
  }
  // Cleared before the state is written, so the file says "clean 0" while the store is open and a
  // crash is recognised at the next Open.
  closed_ = false;
  reserved_ = nextSeq_ + settings_.reserveBlock;
  WriteState(settings_.fsync != FsyncPolicy::Never);
}

std::optional<std::string> SegmentStore::Value(const std::string& key) const {
  const auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

// Each value becomes one "key value" line, split at the first space when read back. A key must
// therefore hold no space or newline and must not be one of the numbering keys, and a value must
// hold no newline.
void SegmentStore::SetValue(const std::string& key, std::string value) {
  auto& slot = values_[key];
  if (slot != value) {
    slot = std::move(value);
    valuesChanged_ = true;
  }
}

// Writes a whole new file and renames it over the old one, so a reader or a crash finds one
// version or the other. With `sync`, the contents reach the disk before the rename and the
// directory after it; otherwise the new name could outlive its contents.
void SegmentStore::WriteState(bool sync) {
  const fs::path temp = settings_.dir / "state.tmp";
  std::string text = "floor " + std::to_string(floor_) + "\nreserved " +
                     std::to_string(reserved_) + "\nboot " +
                     (boot_.empty() ? std::string("-") : boot_) + "\nclean " +
                     (closed_ ? "1" : "0") + "\n";
  for (const auto& [key, value] : values_) text += key + " " + value + "\n";
  auto file = StoreFile::Open(temp, fileio::OpenFor::Replace, settings_.fileMode);
  bool ok = file && file->WriteAll(text.data(), text.size()) && (!sync || file->Datasync());
  file.reset();
  ok = ok && fileio::Replace(temp, settings_.dir / "state");
  if (!ok) {
    log_(ErrnoText(settings_.what + ": cannot write " + (settings_.dir / "state").string()));
    return;
  }
  if (sync) SyncDir(settings_.dir);
  // Reached only on success. After a failure both marks stay as they were, so the next
  // WriteStateIfChanged or removal tries again.
  stateFloor_ = floor_;
  valuesChanged_ = false;
}

void SegmentStore::WriteStateIfChanged() {
  if (!closed_ && (valuesChanged_ || stateFloor_ != floor_)) WriteState(false);
}

void SegmentStore::RaiseNext(std::uint64_t seq) { nextSeq_ = std::max(nextSeq_, seq); }

SegmentStore::Segment* SegmentStore::Find(std::uint64_t seq) const {
  for (const auto& s : segments_) {
    if (s->count > 0 && s->first <= seq && seq <= s->last) return s.get();
  }
  return nullptr;
}

bool SegmentStore::Contains(std::uint64_t seq) const { return Find(seq) != nullptr; }

// Segments are in ascending order, so the first one not wholly below `seq` decides. With segments
// 1 to 100 and 200 to 300, 50 gives 50, 150 gives 200, and 301 gives nextSeq_.
std::uint64_t SegmentStore::KeptFrom(std::uint64_t seq) const {
  for (const auto& s : segments_) {
    if (s->count == 0 || s->last < seq) continue;
    return std::max(s->first, seq);
  }
  return nextSeq_;
}

std::uint64_t SegmentStore::CountFrom(std::uint64_t seq) const {
  std::uint64_t n = 0;
  for (const auto& s : segments_) n += s->CountFrom(seq);
  return n;
}

std::uint64_t SegmentStore::FirstSeq() const { return KeptFrom(0); }

// Needs a segment to be there. The order is floor, state file, deletion: removing a segment that
// ends at 500 first puts a floor of 501 on record.
void SegmentStore::RemoveFront() {
  Segment& front = *segments_.front();
  // The segment written to is the last one, so it can be at the front only when it is alone.
  // Clearing writing_ makes the next Append start a new file.
  if (writing_ && segments_.size() == 1) {
    front.writer.reset();
    writing_ = false;
  }
  if (front.count > 0) floor_ = std::max(floor_, front.last + 1);
  // The numbers of a segment are on record before it goes, or a restart could give them again.
  if (stateFloor_ != floor_ || valuesChanged_) WriteState(false);
  fileio::Remove(front.path);
  totalBytes_ -= front.bytes;
  segments_.pop_front();
}

void SegmentStore::RemoveBelow(std::uint64_t seq) {
  while (!segments_.empty()) {
    const Segment& front = *segments_.front();
    const bool active = writing_ && segments_.size() == 1;
    // The segment written to stays even if all its records are below `seq`; DropOldest has no such
    // exception.
    if (active || (front.count > 0 && front.last >= seq)) break;
    RemoveFront();
  }
  // RemoveFront has written the values if a segment went; this covers the call that removed
  // nothing.
  if (valuesChanged_ && !closed_) WriteState(false);
}

void SegmentStore::DropOldest(bool byAge) {
  const Segment& front = *segments_.front();
  // Runs before the removal, while the segment and its numbers are still in the store.
  if (front.count > 0 && dropped_) dropped_(front.first, front.last, byAge);
  RemoveFront();
}

void SegmentStore::DropExpired(std::chrono::system_clock::time_point now) {
  if (settings_.maxAge.count() <= 0) return;
  // The age is that of the newest record, so a segment goes once all its records are too old, and
  // the segment written to can go as well. The loop stops at the first one still young enough.
  while (!segments_.empty() && segments_.front()->newest + settings_.maxAge < now) {
    DropOldest(true);
  }
}

// Ends the current segment and starts one named after the next number. If that fails, writing_
// stays false and the next Append tries again.
bool SegmentStore::Rotate() {
  if (writing_) {
    // Under the Interval policy unsynced_ holds its own reference to this file, so the fsync still
    // owed to it is not lost.
    segments_.back()->writer.reset();
    writing_ = false;
  }
  auto segment = std::make_unique<Segment>();
  segment->path = PathOf(nextSeq_);
  auto file = StoreFile::Open(segment->path, fileio::OpenFor::Append, settings_.fileMode);
  if (!file || !file->WriteAll(settings_.magic.data(), kHeaderBytes)) {
    log_(ErrnoText(settings_.what + ": cannot write " + segment->path.string()));
    return false;
  }
  segment->writer = std::move(file);
  segment->id = nextSegmentId_++;
  segment->first = nextSeq_;
  segment->newest = std::chrono::system_clock::now();
  totalBytes_ += segment->bytes;
  segments_.push_back(std::move(segment));
  writing_ = true;
  dirUnsynced_ = true;
  return true;
}

std::optional<std::uint64_t> SegmentStore::Append(std::string_view data) {
  // 100 bytes of data make a body of 108, with the number in front, and a record of 116 with
  // length and CRC.
  const std::uint64_t body = kSeqBytes + data.size();
  const std::uint64_t record = kRecordHeaderBytes + body;
  const std::string& what = settings_.what;
  if (closed_) {
    log_(what + " closed: an entry that came after the end was not kept");
    return std::nullopt;
  }
  // The second test keeps the body within the 32-bit length field. Both come before any segment is
  // dropped, so a refused entry costs no older record.
  if (record > settings_.maxBytes / 4 || body > UINT32_MAX) {
    log_(what + ": an entry of " + std::to_string(record) + " bytes is larger than a quarter of the " +
         what + " (" + settings_.maxBytesOption + " " + std::to_string(settings_.maxBytes) +
         ") and was not kept");
    return std::nullopt;
  }
  // Evaluated anew at each use, because dropping may remove the segment written to. An empty
  // segment accepts a record of any permitted size; otherwise a record larger than segmentBytes
  // would never find a place.
  auto needsNewSegment = [&] {
    if (!writing_) return true;
    const Segment& active = *segments_.back();
    return active.count > 0 && active.bytes + record > settings_.segmentBytes;
  };
  while (!segments_.empty() &&
         totalBytes_ + record + (needsNewSegment() ? kHeaderBytes : 0) > settings_.maxBytes) {
    DropOldest(false);
  }
  if (needsNewSegment() && !Rotate()) return std::nullopt;
  // The new limit is on file before a number at or above the old one is used. With a block of
  // 65536 starting at 1, numbers 1 to 65536 need no state write here, and 65537 triggers the next.
  if (nextSeq_ >= reserved_) {
    reserved_ = nextSeq_ + settings_.reserveBlock;
    WriteState(settings_.fsync != FsyncPolicy::Never);
  }
  const std::uint64_t seq = nextSeq_;
  std::string bytes;
  bytes.reserve(record);
  Put<std::uint32_t>(bytes, static_cast<std::uint32_t>(body));
  // Holds the place of the CRC, which covers the body only and is filled in below once the body is
  // complete.
  Put<std::uint32_t>(bytes, 0);
  Put<std::uint64_t>(bytes, seq);
  bytes.append(data);
  const std::uint32_t crc = Crc32(bytes.data() + kRecordHeaderBytes, body);
  std::memcpy(bytes.data() + 4, &crc, sizeof crc);

  Segment& active = *segments_.back();
  if (!active.writer->WriteAll(bytes.data(), bytes.size())) {
    log_(ErrnoText(what + ": cannot write to " + active.path.string() + "; the entry is lost"));
    // Cutting back to the last good length keeps later records reachable, since a scan stops at
    // the first broken one. nextSeq_ has not moved, so the next record takes this number.
    active.writer->Truncate(active.bytes);  // no half record left behind
    return std::nullopt;
  }
  // Rotate's guess may be out of date: RaiseNext can have moved the number since the segment was
  // made.
  if (active.count == 0) active.first = seq;
  active.last = seq;
  ++active.count;
  active.bytes += record;
  active.newest = std::chrono::system_clock::now();
  totalBytes_ += record;
  ++nextSeq_;
  if (settings_.fsync == FsyncPolicy::Always) {
    if (!active.writer->Datasync()) log_(ErrnoText(what + ": fsync of " + active.path.string()));
  } else if (settings_.fsync == FsyncPolicy::Interval &&
             (unsynced_.empty() || unsynced_.back() != active.writer)) {
    // There is one writer at a time, so comparing with the last entry is enough to list each file
    // once between two takes.
    unsynced_.push_back(active.writer);
  }
  return seq;
}

SegmentStore::Cursor SegmentStore::Begin() const {
  Cursor cursor;
  // With no segments, the cursor waits for the next id to be made and so starts at the first
  // record written later.
  cursor.segmentId = segments_.empty() ? nextSegmentId_ : segments_.front()->id;
  cursor.offset = kHeaderBytes;
  return cursor;
}

SegmentStore::Cursor SegmentStore::At(std::uint64_t seq) {
  Cursor cursor = Begin();
  const auto it = std::find_if(segments_.begin(), segments_.end(), [&](const auto& s) {
    return s->count > 0 && s->last >= seq;
  });
  if (it == segments_.end()) {
    // Past every record: at the end of the segment written to (the next record goes there),
    // else at the next segment to be made.
    if (writing_) {
      cursor.segmentId = segments_.back()->id;
      cursor.offset = segments_.back()->bytes;
    } else {
      cursor.segmentId = nextSegmentId_;
    }
    return cursor;
  }
  cursor.segmentId = (*it)->id;
  // Within the segment, past the records below `seq`.
  for (;;) {
    // Reads ahead on a copy, so the cursor returned still stands in front of the record found.
    // Moving the copy back keeps its buffer and avoids a new pread for each record.
    Cursor probe = cursor;
    const auto records = Read(probe, 1);
    if (records.empty() || records.front().seq >= seq) return cursor;
    cursor = std::move(probe);
  }
}

std::optional<StoreRecord> SegmentStore::ReadRecord(Segment& segment, Cursor& cursor) {
  if (!segment.reader) {
    segment.reader = StoreFile::Open(segment.path, fileio::OpenFor::Read, 0);
    if (!segment.reader) return std::nullopt;
  }
  const std::uint64_t offset = cursor.offset;
  // The bytes [offset, offset + size) from the cursor's buffer, refilled with one pread of at
  // least kReadAhead bytes when they are not in it.
  auto view = [&](std::uint64_t size) -> const char* {
    // Bytes past the recorded length are not served, so a read stays within records that were
    // wholly appended.
    if (offset + size > segment.bytes) return nullptr;
    auto& buffer = cursor.buffer;
    if (cursor.bufferSegment != segment.id || offset < cursor.bufferStart ||
        offset + size > cursor.bufferStart + buffer.size()) {
      const std::uint64_t want = std::min(std::max(size, kReadAhead), segment.bytes - offset);
      buffer.resize(want);
      cursor.bufferSegment = segment.id;
      cursor.bufferStart = offset;
      if (!segment.reader->ReadAt(buffer.data(), want, offset)) {
        buffer.clear();
        return nullptr;
      }
    }
    return buffer.data() + (offset - cursor.bufferStart);
  };
  const char* header = view(kRecordHeaderBytes);
  if (!header) return std::nullopt;
  // Copied out now because the next view may refill the buffer, after which `header` no longer
  // points at this record's header.
  const auto length = Get<std::uint32_t>(header);
  const auto crc = Get<std::uint32_t>(header + 4);
  if (length < kSeqBytes) return std::nullopt;
  const char* record = view(kRecordHeaderBytes + length);
  if (!record) return std::nullopt;
  const char* body = record + kRecordHeaderBytes;
  if (Crc32(body, length) != crc) return std::nullopt;
  StoreRecord out;
  out.seq = Get<std::uint64_t>(body);
  out.data.assign(body + kSeqBytes, length - kSeqBytes);
  // Moved only on success, so after a failure Read can report the offset and decide what to skip.
  cursor.offset += kRecordHeaderBytes + length;
  return out;
}

std::vector<StoreRecord> SegmentStore::Read(Cursor& cursor, std::size_t max) {
  std::vector<StoreRecord> out;
  while (out.size() < max) {
    // The first id not below the cursor's: its own segment, or the oldest later one if that was
    // removed, which is then read from its start.
    auto it = std::find_if(segments_.begin(), segments_.end(),
                           [&](const auto& s) { return s->id >= cursor.segmentId; });
    if (it == segments_.end()) break;
    Segment& segment = **it;
    if (segment.id != cursor.segmentId) {
      cursor.segmentId = segment.id;
      cursor.offset = kHeaderBytes;
    }
    if (cursor.offset >= segment.bytes) {
      // At the end of the last segment the cursor stays put, so records appended there later are
      // found by the next Read.
      if (std::next(it) == segments_.end()) break;
      std::string().swap(cursor.buffer);  // read to its end: the buffer is not needed again
      cursor.segmentId = (*std::next(it))->id;
      cursor.offset = kHeaderBytes;
      continue;
    }
    auto record = ReadRecord(segment, cursor);
    if (!record) {
      log_(settings_.what + ": cannot read " + segment.path.string() + " at offset " +
           std::to_string(cursor.offset) + "; the rest of that segment is passed over");
      cursor.offset = segment.bytes;
      continue;
    }
    out.push_back(std::move(*record));
  }
  return out;
}

bool SegmentStore::HasMore(const Cursor& cursor) const {
  // A later segment holding only its magic does not count, or an owner looping on HasMore would
  // get nothing from Read.
  for (const auto& s : segments_) {
    if (s->id > cursor.segmentId && s->count > 0) return true;
    if (s->id == cursor.segmentId && cursor.offset < s->bytes) return true;
  }
  return false;
}

// Swapping leaves the store with nothing owed, and later appends list their files afresh. The
// directory, policy and log function are copied so that Run needs no access to the store.
SegmentStore::PendingSync SegmentStore::TakeUnsynced() {
  PendingSync pending;
  pending.files_.swap(unsynced_);
  std::swap(pending.syncDir_, dirUnsynced_);
  pending.dir_ = settings_.dir;
  pending.enabled_ = settings_.fsync != FsyncPolicy::Never;
  pending.log_ = log_;
  return pending;
}

// Syncs the owed files before the state says "clean 1": the next Open trusts that mark and numbers
// on from the last record it finds. A second call, such as the destructor's, does nothing.
void SegmentStore::Close() {
  if (closed_) return;
  if (writing_) {
    segments_.back()->writer.reset();
    writing_ = false;
  }
  if (settings_.fsync != FsyncPolicy::Never) {
    for (const auto& file : unsynced_) file->Datasync();
  }
  unsynced_.clear();
  closed_ = true;
  WriteState(settings_.fsync != FsyncPolicy::Never);
}

SegmentReader::SegmentReader(fs::path dir, std::string magic, std::string extension)
    : dir_(std::move(dir)), magic_(std::move(magic)) {
  std::error_code error;
  if (!fs::is_directory(dir_, error)) {
    throw StoreError("no journal directory " + dir_.string() +
                     (error ? ": " + error.message() : std::string()));
  }
  // The list is taken once, here; segments made later need a new SegmentReader.
  segments_ = ListSegments(dir_, extension, "journal");
}

std::vector<StoreRecord> SegmentReader::ReadSegment(const fs::path& path) const {
  std::vector<StoreRecord> out;
  const std::string data = ReadWholeFile(path);
  ScanRecords(data, magic_, 0, [&](std::uint64_t seq, std::string_view body) {
    out.push_back(StoreRecord{seq, std::string(body)});
  });
  return out;
}

// `offset` must be 0 or a value an earlier call left for this file. After the magic and two
// 21-byte records it is 50. While the third is incomplete, the scan gives only the 8 bytes of
// added magic and the offset stays; once whole, the scan gives 29 and the offset becomes 71.
std::vector<StoreRecord> SegmentReader::ReadSegment(const fs::path& path,
                                                   std::uint64_t& offset) const {
  std::vector<StoreRecord> out;
  std::string data;
  {
    const auto rest = fileio::ReadFrom(path, offset);
    if (!rest) return out;
    // From a record's start on: the magic in front makes it a segment's bytes again.
    data = (offset > 0 ? magic_ : std::string()) + *rest;
  }
  const std::uint64_t good = ScanRecords(data, magic_, 0, [&](std::uint64_t seq, std::string_view body) {
    out.push_back(StoreRecord{seq, std::string(body)});
  });
  if (offset == 0) {
    offset = good;
  } else if (good >= kHeaderBytes) {
    offset += good - kHeaderBytes;
  }
  return out;
}

// Reads the file anew at each call, so it follows the writer's updates. Unlike
// SegmentStore::Value, it also finds the numbering keys, such as "floor".
std::optional<std::string> SegmentReader::Value(const std::string& key) const {
  std::istringstream in(fileio::ReadFrom(dir_ / "state").value_or(""));
  std::string line;
  while (std::getline(in, line)) {
    // The space must follow the key directly, so a key does not match a longer one that begins
    // with it.
    if (line.size() > key.size() && line.compare(0, key.size(), key) == 0 &&
        line[key.size()] == ' ') {
      return line.substr(key.size() + 1);
    }
  }
  return std::nullopt;
}

}  // namespace vyr::tools
