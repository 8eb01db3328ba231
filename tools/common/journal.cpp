/*
 * Keeps log messages as numbered JSON lines in a segment store, beside an id that tells one
 * journal from another. Journal, the writing side, opens the store first, then settles the id, and
 * after that reaches the store under one mutex; JSON is made before the mutex is taken and parsed
 * after it is released. JournalReader needs no Journal: it goes through a directory's segments
 * itself and passes over those that cannot hold wanted numbers. Both sides decode through EntryOf,
 * so a record that does not parse is left out instead of ending the read.
 */
#include "journal.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "fileio.h"
#include "logjson.h"

namespace vyr::tools {

namespace fs = std::filesystem;

namespace {

// Accepts just what MakeJournalId produces: 32 lowercase hex digits. An empty string fails, and so
// do uppercase digits.
bool IsJournalId(const std::string& text) {
  return text.size() == 32 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// A file that cannot be opened reads as an empty id, which IsJournalId then rejects, so callers
// need no separate error path.
std::string ReadId(const fs::path& dir) {
  std::istringstream in(fileio::ReadFrom(dir / "id").value_or(""));
  std::string id;
  std::getline(in, id);
  return id;
}

// Writes the id through a temporary file, synced, so that a crash leaves the old or the new.
void WriteId(const fs::path& dir, const std::string& id) {
  const fs::path temp = dir / "id.tmp";
  auto file = fileio::File::Open(temp, fileio::OpenFor::Replace, 0640);
  const std::string text = id + "\n";
  const bool ok = file && file->WriteAll(text.data(), text.size()) && file->Datasync();
  // Closes the temporary file before it is renamed over the old id; ok already holds whether its
  // bytes were written and synced.
  file.reset();
  if (!ok || !fileio::Replace(temp, dir / "id")) {
    throw StoreError("cannot write the journal id to " + (dir / "id").string() + ": " +
                     fileio::LastErrorText());
  }
}

// Only a format error becomes nullopt; any other exception goes on to the caller.
std::optional<JournalEntry> EntryOf(const StoreRecord& record) {
  try {
    return JournalEntry{record.seq, ParseJsonLine(record.data)};
  } catch (const JsonFormatError&) {
    return std::nullopt;
  }
}

}  // namespace

// Each of the 16 random bytes gives two digits, high half first: 0xAF becomes "af", 32 characters
// in all.
std::string MakeJournalId() {
  unsigned char bytes[16];
  if (!fileio::RandomBytes(bytes, sizeof bytes)) {
    throw StoreError("no random bytes for a journal id: " + fileio::LastErrorText());
  }
  static const char digits[] = "0123456789abcdef";
  std::string id;
  for (const unsigned char b : bytes) {
    id.push_back(digits[b >> 4]);
    id.push_back(digits[b & 15]);
  }
  return id;
}

Journal::Journal(fs::path dir, std::string id, Logger log)
    : dir_(std::move(dir)), id_(std::move(id)), log_(std::move(log)) {}

Journal::~Journal() { Close(); }

// The order matters: the store is opened, and so locked, before the id is read or written, so two
// services starting on one directory cannot both make an id.
std::unique_ptr<Journal> Journal::Open(const JournalSettings& settings, Logger log) {
  SegmentStoreSettings store;
  store.dir = settings.dir;
  store.what = "journal";
  store.owner = "another service";
  store.magic = kJournalMagic;
  store.extension = kJournalExtension;
  store.maxBytesOption = "--journal-max-bytes";
  store.dirMode = 0750;
  store.fileMode = 0640;
  store.maxBytes = settings.maxBytes;
  store.segmentBytes = settings.segmentBytes;
  store.maxAge = settings.maxAge;
  store.fsync = settings.fsync;
  // Both callbacks hold their own copies of log, because log itself is moved into the Journal
  // below while the store goes on calling them.
  auto storeLog = [log](const std::string& text) { log(LogLevel::Warning, text); };
  auto dropped = [log, settings](std::uint64_t first, std::uint64_t last, bool byAge) {
    log(LogLevel::Info,
        "journal: dropped the oldest segment, seq " + std::to_string(first) + " to " +
            std::to_string(last) +
            (byAge ? " (older than --journal-max-age " + std::to_string(settings.maxAge.count()) + " s)"
                   : " (--journal-max-bytes " + std::to_string(settings.maxBytes) + " reached)"));
  };
  auto opened = SegmentStore::Open(store, storeLog, dropped);  // the lock is ours from here

  std::string id = ReadId(settings.dir);
  if (!IsJournalId(id)) {
    // Taken before the id is replaced: a new, empty directory gets its id without a warning, while
    // one with segments or a malformed id is reported.
    const bool had = opened->SegmentCount() > 0 || !id.empty();
    id = MakeJournalId();
    WriteId(settings.dir, id);
    if (had) {
      log(LogLevel::Warning, "journal " + settings.dir.string() +
                                 ": its id was missing or unreadable; it is now " + id +
                                 " (numbering goes on)");
    }
  }
  std::unique_ptr<Journal> journal(new Journal(settings.dir, id, std::move(log)));
  journal->store_ = std::move(opened);
  const auto& s = *journal->store_;
  // NextSeq is the number the next record will get, hence the minus one: with first 1 and next 51
  // this says "seq 1 to 50". log has been moved from, so only log_ may be used here.
  journal->log_(LogLevel::Info,
                "journal " + settings.dir.string() + " (id " + id + "): " +
                    (s.SegmentCount() == 0
                         ? std::string("empty")
                         : "seq " + std::to_string(s.FirstSeq()) + " to " +
                               std::to_string(s.NextSeq() - 1) + ", " +
                               std::to_string(s.Bytes()) + " bytes in " +
                               std::to_string(s.SegmentCount()) + " segments") +
                    "; next seq " + std::to_string(s.NextSeq()));
  return journal;
}

std::optional<std::uint64_t> Journal::Append(const vyr::iface::zorvane::LogMessage& message) {
  // Made before the lock is taken, so that other threads do not wait for the formatting.
  const std::string line = ToJsonLine(message);
  std::lock_guard lock(mutex_);
  return store_->Append(line);
}

Journal::Cursor Journal::CursorAt(std::uint64_t seq) {
  std::lock_guard lock(mutex_);
  return store_->At(seq);
}

// Only the store's read holds the mutex; parsing and warnings come after it. Records that are not
// entries are dropped, so the result may be shorter than what the store returned, even empty.
std::vector<JournalEntry> Journal::Read(Cursor& cursor, std::size_t max) {
  std::vector<StoreRecord> records;
  {
    std::lock_guard lock(mutex_);
    records = store_->Read(cursor, max);
  }
  std::vector<JournalEntry> out;
  out.reserve(records.size());
  for (const auto& record : records) {
    if (auto entry = EntryOf(record)) {
      out.push_back(std::move(*entry));
    } else {
      log_(LogLevel::Warning,
           "journal: the record seq " + std::to_string(record.seq) + " is not an entry; passed over");
    }
  }
  return out;
}

std::uint64_t Journal::NextSeq() const {
  std::lock_guard lock(mutex_);
  return store_->NextSeq();
}

std::uint64_t Journal::FirstSeq() const {
  std::lock_guard lock(mutex_);
  return store_->FirstSeq();
}

// Collects the pending work under the mutex but runs it after release, so that appends and reads
// need not wait for the disk. After Close it does nothing.
void Journal::Sync() {
  SegmentStore::PendingSync pending;
  {
    std::lock_guard lock(mutex_);
    if (!store_ || store_->IsClosed()) return;
    // Age is checked here as well, so old segments can go while nothing is being appended.
    store_->DropExpired(std::chrono::system_clock::now());
    pending = store_->TakeUnsynced();
  }
  pending.Run();
}

// The destructor calls this too, possibly before Open has set store_, hence the null check.
void Journal::Close() {
  std::lock_guard lock(mutex_);
  if (store_) store_->Close();
}

std::optional<fs::path> DefaultJournalDir() {
  const auto variable = [](const char* name) -> std::string {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
  };
  // systemd may list several directories separated by colons; the first is used.
  // "/var/lib/a:/var/lib/b" gives "/var/lib/a/journal", and without a colon the whole value is
  // taken.
  if (std::string state = variable("STATE_DIRECTORY"); !state.empty()) {
    return fs::path(state.substr(0, state.find(':'))) / "journal";
  }
  if (const auto home = fileio::UserStateHome()) return *home / "zorvane";
  return std::nullopt;
}

// Makes the parents of dir, not dir itself: for "/a/b/journal" it makes "/a", then "/a/b". Those
// already there count as made, and the first failure ends it.
bool MakeJournalParents(const fs::path& dir) {
  const fs::path parent = dir.parent_path();
  // From the root (there already: "/", or a drive's "C:\\") down.
  fs::path at = parent.root_path();
  for (const auto& part : parent.relative_path()) {
    at /= part;
    if (!fileio::MakeDirectory(at, 0700)) return false;
  }
  return true;
}

JournalReader::JournalReader(const fs::path& dir) {
  reader_ = std::make_unique<SegmentReader>(dir, kJournalMagic, kJournalExtension);
  id_ = ReadId(dir);
  if (!IsJournalId(id_)) {
    // With an error_code, exists does not throw, so the caller gets a StoreError in either case.
    std::error_code error;
    if (!fs::exists(dir / "id", error)) {
      throw StoreError("no journal in " + dir.string() + " (no id file)");
    }
    throw StoreError("cannot read the journal id in " + (dir / "id").string() +
                     " (the journal's group may read it; is this user in it?)");
  }
}

// With segments starting at 1, 101 and 201 and from = 150, the first is skipped because 101 <=
// 150, the second is read and its records below 150 dropped, and the third is read whole. The last
// segment has no successor to judge by, so it is read in any case.
std::vector<JournalEntry> JournalReader::ReadFrom(std::uint64_t from) const {
  std::vector<JournalEntry> out;
  const auto& segments = reader_->Segments();
  for (std::size_t i = 0; i < segments.size(); ++i) {
    // A segment whose successor begins at or below `from` holds nothing wanted.
    if (i + 1 < segments.size() && segments[i + 1].first <= from) continue;
    for (const auto& record : reader_->ReadSegment(segments[i].second)) {
      if (record.seq < from) continue;
      if (auto entry = EntryOf(record)) out.push_back(std::move(*entry));
    }
  }
  return out;
}

// Opens the directory afresh on each call, so new segments are seen; follow carries the place
// between calls, and the caller must pass the same one back.
std::vector<JournalEntry> JournalReader::ReadNew(const fs::path& dir, Follow& follow) {
  const JournalReader reader(dir);
  std::vector<JournalEntry> out;
  // Numbers from another journal mean nothing here, so a changed id clears the whole position.
  if (reader.Id() != follow.id) {
    follow = Follow{reader.Id(), 0, 0, 0};  // another journal: from its start
  }
  const auto& segments = reader.reader_->Segments();
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const auto [first, path] = segments[i];
    if (first < follow.segment) continue;
    // A segment wholly below `next` (its successor starts at or below it) is passed over.
    if (i + 1 < segments.size() && segments[i + 1].first <= follow.next) continue;
    // The offset counts within one segment, so it must return to 0 when the reading moves to
    // another.
    if (first != follow.segment) {
      follow.segment = first;
      follow.offset = 0;
    }
    for (const auto& record : reader.reader_->ReadSegment(path, follow.offset)) {
      if (record.seq < follow.next) continue;
      if (auto entry = EntryOf(record)) out.push_back(std::move(*entry));
      // Moves on even when the record was not an entry, so the next call does not meet it again.
      follow.next = record.seq + 1;
    }
  }
  return out;
}

// Reads whole segments backwards, then puts them in order and trims the front. For count 5, with 3
// entries in the newest segment and 4 in the one before, it gathers 7 and drops the 2 oldest.
// Records that do not parse are not counted, so they do not shorten the result while older
// segments remain.
std::vector<JournalEntry> JournalReader::ReadLast(std::size_t count) const {
  std::vector<JournalEntry> out;
  if (count == 0) return out;
  const auto& segments = reader_->Segments();
  // Newest segment first, until `count` entries are in hand.
  std::vector<std::vector<JournalEntry>> parts;
  std::size_t have = 0;
  for (auto it = segments.rbegin(); it != segments.rend() && have < count; ++it) {
    std::vector<JournalEntry> part;
    for (const auto& record : reader_->ReadSegment(it->second)) {
      if (auto entry = EntryOf(record)) part.push_back(std::move(*entry));
    }
    have += part.size();
    parts.push_back(std::move(part));
  }
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
    for (auto& entry : *it) out.push_back(std::move(entry));
  }
  if (out.size() > count) out.erase(out.begin(), out.end() - static_cast<std::ptrdiff_t>(count));
  return out;
}

}  // namespace vyr::tools
