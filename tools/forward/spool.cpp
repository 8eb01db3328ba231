/*
 * Keeps entries in a segment store until they are acknowledged, and hands them out in order
 * through one read position. Acknowledgements may come out of order: ackedBelow_ is the number
 * below which all is done, and ackedAhead_ holds the single ones above it. Only ackedBelow_ is
 * saved, so entries acknowledged ahead of it are read again after a restart. One mutex guards this
 * state, and the methods ending in Locked expect it to be held.
 */
#include "spool.h"

#include "journal.h"

#include <algorithm>
#include <string>

namespace vyr::tools::forward {
namespace {

constexpr char kMagic[] = "ZFWDSPL1";

// An absent or unreadable number counts as 0, which Open turns into position 1.
std::uint64_t ParseNumber(const std::optional<std::string>& text) {
  if (!text) return 0;
  try {
    return std::stoull(*text);
  } catch (const std::exception&) {
    return 0;
  }
}

}  // namespace

Spool::Spool(SpoolSettings settings, Log log) : settings_(std::move(settings)), log_(std::move(log)) {}

Spool::~Spool() { Close(); }

std::unique_ptr<Spool> Spool::Open(const SpoolSettings& given, Log log) {
  SpoolSettings settings = given;
  if (settings.segmentBytes == 0) settings.segmentBytes = DefaultSegmentBytes(settings.maxBytes);
  std::unique_ptr<Spool> spool(new Spool(settings, std::move(log)));

  SegmentStoreSettings store;
  store.dir = settings.dir;
  store.what = "spool";
  store.owner = "another forwarder";
  store.magic = kMagic;
  store.extension = ".spool";
  store.maxBytesOption = "--spool-max-bytes";
  store.dirMode = 0700;
  store.fileMode = 0600;
  store.maxBytes = settings.maxBytes;
  store.segmentBytes = settings.segmentBytes;
  store.fsync = settings.fsync;
  store.reserveBlock = settings.reserveBlock;
  // The address stays good when the unique_ptr is moved, and the store holding the callback
  // belongs to this same object.
  Spool* self = spool.get();
  // Declared after spool, so if something below throws, the mutex is released before the
  // destructor's Close locks it.
  std::lock_guard lock(spool->mutex_);
  spool->store_ = SegmentStore::Open(
      store, spool->log_,
      [self](std::uint64_t first, std::uint64_t last, bool) { self->OnDropped(first, last); });
  SegmentStore& s = *spool->store_;

  spool->id_ = s.Value("id").value_or("");
  if (spool->id_.size() != 32) {
    spool->id_ = MakeJournalId();
    s.SetValue("id", spool->id_);
    s.WriteState(settings.fsync != FsyncPolicy::Never);
  }
  const std::uint64_t acked = ParseNumber(s.Value("acked"));
  // New entries must not be numbered below the saved position: with 120 saved and a store that
  // would go on at 100, ReadNext would skip 100 to 119 as done.
  s.RaiseNext(acked);
  spool->ackedBelow_ = std::max<std::uint64_t>(1, acked);
  spool->AdvanceLocked();
  spool->RemoveDoneLocked();
  spool->reader_ = s.Begin();

  const std::uint64_t pending = s.CountFrom(spool->ackedBelow_);
  std::string text = "spool " + settings.dir.string() + ": ";
  if (pending == 0) {
    text += "nothing to send";
  } else {
    text += std::to_string(pending) + " entries to send first (seq " +
            std::to_string(spool->ackedBelow_) + " to " + std::to_string(s.NextSeq() - 1) + ")";
  }
  spool->log_(text + "; " + std::to_string(s.Bytes()) + " bytes in " +
              std::to_string(s.SegmentCount()) + " segments; next seq " +
              std::to_string(s.NextSeq()));
  return spool;
}

// With ackedBelow_ 5 and 5, 6 and 8 acknowledged, the position moves to 7 and 8 stays in the set.
// The outer loop runs again after a gap, since the number it lands on may be acknowledged already.
void Spool::AdvanceLocked() {
  for (;;) {
    while (!ackedAhead_.empty() && *ackedAhead_.begin() <= ackedBelow_) {
      if (*ackedAhead_.begin() == ackedBelow_) ++ackedBelow_;
      ackedAhead_.erase(ackedAhead_.begin());
    }
    if (ackedBelow_ >= store_->NextSeq() || store_->Contains(ackedBelow_)) break;
    // A gap in the numbers (a restart after a crash of the machine): on to the next segment.
    ackedBelow_ = store_->KeptFrom(ackedBelow_);
  }
  store_->SetValue("acked", std::to_string(ackedBelow_));
}

void Spool::RemoveDoneLocked() { store_->RemoveBelow(ackedBelow_); }

// Runs inside store_->Append, under mutex_.
void Spool::OnDropped(std::uint64_t first, std::uint64_t last) {
  // Counts only what was never acknowledged. Dropping 10 to 20 with ackedBelow_ 13 and 15 and 18
  // acknowledged ahead gives 8 less 2, so 6 lost. When last is below ackedBelow_ the set has
  // nothing in the range, so the 0 cannot wrap.
  std::uint64_t lost = last < ackedBelow_ ? 0 : last - std::max(first, ackedBelow_) + 1;
  for (auto it = ackedAhead_.lower_bound(first); it != ackedAhead_.end() && *it <= last; ++it) {
    --lost;
  }
  ackedBelow_ = std::max(ackedBelow_, last + 1);
  ackedAhead_.erase(ackedAhead_.begin(), ackedAhead_.upper_bound(last));
  store_->SetValue("acked", std::to_string(ackedBelow_));
  if (lost > 0) {
    counts_.dropped += lost;
    log_("spool full (" + std::to_string(settings_.maxBytes) + " bytes): dropped the " +
         std::to_string(lost) + " oldest entries not acknowledged (seq up to " +
         std::to_string(last) + "); " + std::to_string(counts_.dropped) + " dropped in all");
  }
}

std::optional<std::uint64_t> Spool::Append(std::string_view type, std::string_view payload) {
  std::lock_guard lock(mutex_);
  // The length of the type is stored in a single byte, hence the limit of 255.
  if (closed_ || type.size() > 255) {
    ++counts_.dropped;
    log_(closed_ ? "spool closed: an entry that came after the end was not kept"
                 : "spool: an entry with a type name longer than 255 bytes was not kept");
    return std::nullopt;
  }
  std::string data;
  data.reserve(1 + type.size() + payload.size());
  // A record is the length byte, the type, then the payload: "gap" is stored as 3, g, a, p and the
  // JSON text.
  data.push_back(static_cast<char>(static_cast<unsigned char>(type.size())));
  data.append(type);
  data.append(payload);
  const auto seq = store_->Append(data);
  if (!seq) {
    ++counts_.dropped;
    return std::nullopt;
  }
  // Dropping may have moved ackedBelow_ past segments that are gone.
  AdvanceLocked();
  ++counts_.appended;
  return seq;
}

std::vector<SpoolEntry> Spool::ReadNext(std::size_t max) {
  std::lock_guard lock(mutex_);
  std::vector<SpoolEntry> out;
  while (out.size() < max) {
    // Asks for no more than still fits, because the reader moves past all it returns and a surplus
    // would stay unread until a Rewind. Skipped records do not count, so the loop reads on to fill
    // up.
    auto records = store_->Read(reader_, max - out.size());
    if (records.empty()) break;
    for (auto& record : records) {
      if (record.seq < ackedBelow_ || ackedAhead_.count(record.seq)) continue;
      const auto& data = record.data;
      // Read as unsigned, since a length above 127 could otherwise come out negative.
      const std::size_t typeLength = data.empty() ? 0 : static_cast<unsigned char>(data[0]);
      if (data.empty() || typeLength > data.size() - 1) {
        log_("spool: the entry seq " + std::to_string(record.seq) +
             " is not of the spool's form; passed over");
        continue;
      }
      SpoolEntry entry;
      entry.seq = record.seq;
      entry.type = data.substr(1, typeLength);
      entry.payload = data.substr(1 + typeLength);
      out.push_back(std::move(entry));
    }
  }
  return out;
}

// Does not look at acknowledgements, so ReadNext may still return nothing after a true.
bool Spool::HasUnread() const {
  std::lock_guard lock(mutex_);
  return store_->HasMore(reader_);
}

void Spool::Acknowledge(std::uint64_t seq) {
  std::lock_guard lock(mutex_);
  // An acknowledgement may come late, for an entry already dropped or done; it is ignored, as is a
  // repeated one below, so the counter rises once per entry.
  if (seq < ackedBelow_ || seq >= store_->NextSeq() || !store_->Contains(seq)) return;
  if (!ackedAhead_.insert(seq).second) return;
  ++counts_.acknowledged;
  AdvanceLocked();
  RemoveDoneLocked();
}

// Goes back to the oldest entry kept; ReadNext passes over those acknowledged meanwhile.
void Spool::Rewind() {
  std::lock_guard lock(mutex_);
  reader_ = store_->Begin();
}

void Spool::Sync() {
  SegmentStore::PendingSync pending;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    pending = store_->TakeUnsynced();
    store_->WriteStateIfChanged();
  }
  // Runs without the mutex, so that appends and acknowledgements need not wait for the disk.
  pending.Run();
}

void Spool::Close() {
  std::lock_guard lock(mutex_);
  // A second call does nothing, so the destructor may follow an explicit Close; store_ is still
  // null when opening it failed.
  if (closed_ || !store_) return;
  closed_ = true;
  store_->Close();
}

std::uint64_t Spool::NextSeq() const {
  std::lock_guard lock(mutex_);
  return store_->NextSeq();
}

SpoolStats Spool::Stats() const {
  std::lock_guard lock(mutex_);
  SpoolStats stats = counts_;
  // The set holds only kept entries from ackedBelow_ on, so the difference cannot go below zero: 6
  // entries from there with 2 acknowledged ahead leave 4 pending.
  stats.pending = store_->CountFrom(ackedBelow_) - ackedAhead_.size();
  stats.bytes = store_->Bytes();
  stats.segments = store_->SegmentCount();
  stats.nextSeq = store_->NextSeq();
  stats.ackedBelow = ackedBelow_;
  return stats;
}

}  // namespace vyr::tools::forward
