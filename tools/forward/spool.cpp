#include "spool.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

namespace vyr::tools::forward {
namespace {

namespace fs = std::filesystem;

constexpr char kMagic[8] = {'Z', 'F', 'W', 'D', 'S', 'P', 'L', '1'};
constexpr std::uint64_t kHeaderBytes = sizeof kMagic;
constexpr std::uint64_t kRecordHeaderBytes = 8;  // body length, CRC
constexpr std::uint64_t kBodyFixedBytes = 9;     // seq, type length
constexpr std::uint64_t kReadAhead = 256 << 10;  // one pread of the reader at least this much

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

template <typename T>
void Put(std::string& out, T value) {
  char bytes[sizeof(T)];
  std::memcpy(bytes, &value, sizeof(T));
  out.append(bytes, sizeof(T));
}

template <typename T>
T Get(const char* at) {
  T value;
  std::memcpy(&value, at, sizeof(T));
  return value;
}

std::string ErrnoText(const std::string& what) { return what + ": " + std::strerror(errno); }

std::string ReadBootId() {
  std::ifstream in("/proc/sys/kernel/random/boot_id");
  std::string id;
  std::getline(in, id);
  return id;
}

// "seg-<20 digits>.spool": the first number of the segment, or nothing for another name.
std::optional<std::uint64_t> SegmentNumber(const std::string& name) {
  if (name.size() != 4 + 20 + 6 || name.rfind("seg-", 0) != 0 ||
      name.compare(24, 6, ".spool") != 0) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  for (std::size_t i = 4; i < 24; ++i) {
    if (name[i] < '0' || name[i] > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(name[i] - '0');
  }
  return value;
}

void SyncDir(const fs::path& dir) {
  const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    fsync(fd);
    close(fd);
  }
}

}  // namespace

// One open file of the spool. Owns its descriptor.
class Spool::File {
 public:
  File(int fd, fs::path path) : fd_(fd), path_(std::move(path)) {}
  ~File() { close(fd_); }
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  static std::unique_ptr<File> Open(const fs::path& path, int flags) {
    const int fd = open(path.c_str(), flags | O_CLOEXEC, 0600);
    if (fd < 0) return nullptr;
    return std::make_unique<File>(fd, path);
  }

  bool WriteAll(const char* data, std::size_t size) {
    while (size > 0) {
      const auto n = write(fd_, data, size);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      data += n;
      size -= static_cast<std::size_t>(n);
    }
    return true;
  }

  bool ReadAt(char* data, std::size_t size, std::uint64_t offset) const {
    while (size > 0) {
      const auto n = pread(fd_, data, size, static_cast<off_t>(offset));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      data += n;
      size -= static_cast<std::size_t>(n);
      offset += static_cast<std::uint64_t>(n);
    }
    return true;
  }

  bool Datasync() const { return fdatasync(fd_) == 0; }
  bool Truncate(std::uint64_t size) const { return ftruncate(fd_, static_cast<off_t>(size)) == 0; }
  int fd() const { return fd_; }
  const fs::path& path() const { return path_; }

 private:
  const int fd_;
  const fs::path path_;
};

// One segment file. Its numbers run without a gap from `first` to `last` (`count` of them).
struct Spool::Segment {
  std::uint64_t id = 0;
  fs::path path;
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  std::uint64_t count = 0;
  std::uint64_t bytes = kHeaderBytes;
  std::shared_ptr<File> writer;  // while it is the segment written to
  std::unique_ptr<File> reader;  // opened on the first read
  std::string buffer;            // what the reader read last, from bufferStart
  std::uint64_t bufferStart = 0;

  // Numbers of this segment at or above `from`.
  std::uint64_t CountFrom(std::uint64_t from) const {
    if (count == 0 || last < from) return 0;
    return last - std::max(first, from) + 1;
  }
};

std::uint64_t DefaultSegmentBytes(std::uint64_t maxBytes) {
  return std::clamp<std::uint64_t>(maxBytes / 16, 4096, 8ull << 20);
}

Spool::Spool(SpoolSettings settings, Log log) : settings_(std::move(settings)), log_(std::move(log)) {}

Spool::~Spool() { Close(); }

fs::path Spool::PathOf(std::uint64_t firstSeq) const {
  char name[40];
  std::snprintf(name, sizeof name, "seg-%020llu.spool", static_cast<unsigned long long>(firstSeq));
  return settings_.dir / name;
}

std::unique_ptr<Spool> Spool::Open(const SpoolSettings& given, Log log) {
  SpoolSettings settings = given;
  if (settings.segmentBytes == 0) settings.segmentBytes = DefaultSegmentBytes(settings.maxBytes);
  if (settings.reserveBlock == 0) settings.reserveBlock = 1;
  const fs::path& dir = settings.dir;
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    throw SpoolError(ErrnoText("cannot make the spool directory " + dir.string()));
  }
  struct stat st {};
  if (stat(dir.c_str(), &st) != 0) {
    throw SpoolError(ErrnoText("cannot use the spool directory " + dir.string()));
  }
  if (!S_ISDIR(st.st_mode)) throw SpoolError("the spool " + dir.string() + " is not a directory");
  if (st.st_uid != geteuid()) {
    throw SpoolError("the spool directory " + dir.string() + " belongs to another user");
  }
  if (st.st_mode & (S_IWGRP | S_IWOTH)) {
    throw SpoolError("others may write to the spool directory " + dir.string() +
                     " (chmod 700 it)");
  }

  const fs::path lockPath = dir / "lock";
  const std::string dirText = dir.string();
  std::unique_ptr<Spool> spool(new Spool(std::move(settings), std::move(log)));
  spool->lock_ = File::Open(lockPath, O_RDWR | O_CREAT);
  if (!spool->lock_) throw SpoolError(ErrnoText("cannot open " + lockPath.string()));
  if (flock(spool->lock_->fd(), LOCK_EX | LOCK_NB) != 0) {
    throw SpoolError("the spool " + dirText + " is in use by another forwarder");
  }
  spool->boot_ = ReadBootId();
  spool->Recover();
  return spool;
}

void Spool::Recover() {
  std::lock_guard lock(mutex_);
  const fs::path& dir = settings_.dir;

  State state;
  bool haveState = false;
  {
    std::ifstream in(dir / "state");
    std::string key;
    while (in >> key) {
      haveState = true;
      if (key == "acked") in >> state.ackedBelow;
      else if (key == "reserved") in >> state.reserved;
      else if (key == "boot") in >> state.boot;
      else if (key == "clean") in >> state.clean;
      else in.ignore(1 << 20, '\n');
    }
  }

  std::vector<std::pair<std::uint64_t, fs::path>> files;
  std::error_code error;
  for (const auto& item : fs::directory_iterator(dir, error)) {
    if (const auto n = SegmentNumber(item.path().filename().string())) {
      files.emplace_back(*n, item.path());
    }
  }
  if (error) throw SpoolError("cannot list the spool directory " + dir.string() + ": " + error.message());
  std::sort(files.begin(), files.end());

  std::uint64_t lastSeq = 0;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const fs::path& path = files[i].second;
    std::string data;
    {
      std::ifstream in(path, std::ios::binary);
      std::ostringstream all;
      all << in.rdbuf();
      data = all.str();
    }
    auto segment = std::make_unique<Segment>();
    segment->path = path;
    std::uint64_t good = 0;
    if (data.size() >= kHeaderBytes && std::memcmp(data.data(), kMagic, kHeaderBytes) == 0) {
      good = kHeaderBytes;
      while (good + kRecordHeaderBytes <= data.size()) {
        const auto length = Get<std::uint32_t>(data.data() + good);
        const auto crc = Get<std::uint32_t>(data.data() + good + 4);
        const char* body = data.data() + good + kRecordHeaderBytes;
        if (length < kBodyFixedBytes || length > data.size() - good - kRecordHeaderBytes) break;
        if (Crc32(body, length) != crc) break;
        const auto seq = Get<std::uint64_t>(body);
        const auto typeLength = static_cast<unsigned char>(body[8]);
        if (typeLength > length - kBodyFixedBytes || seq <= lastSeq) break;
        if (segment->count == 0) segment->first = seq;
        segment->last = seq;
        ++segment->count;
        lastSeq = seq;
        good += kRecordHeaderBytes + length;
      }
    }
    if (good < data.size()) {
      log_("spool: " + path.filename().string() + ": " + std::to_string(data.size() - good) +
           " bytes from offset " + std::to_string(good) +
           " are not whole records (cut short by a crash, or damaged); they are removed");
      if (const auto file = File::Open(path, O_WRONLY)) file->Truncate(good);
    }
    if (segment->count == 0) {
      fs::remove(path, error);
      continue;
    }
    segment->bytes = good;
    segment->id = nextSegmentId_++;
    totalBytes_ += good;
    segments_.push_back(std::move(segment));
  }

  nextSeq_ = std::max<std::uint64_t>({1, state.ackedBelow, lastSeq + 1});
  const bool trusted = !haveState || state.clean || (!boot_.empty() && state.boot == boot_);
  if (!trusted && state.reserved > nextSeq_) {
    log_("spool: the last run did not end cleanly and the machine restarted since; numbering "
         "goes on at " + std::to_string(state.reserved) + " instead of " +
         std::to_string(nextSeq_) + ", so that no number is given twice");
    nextSeq_ = state.reserved;
  }
  ackedBelow_ = std::max<std::uint64_t>(1, state.ackedBelow);
  closed_ = false;
  AdvanceLocked();
  stateAckedBelow_ = ackedBelow_;
  RemoveDoneLocked();
  readSegmentId_ = segments_.empty() ? nextSegmentId_ : segments_.front()->id;
  readOffset_ = kHeaderBytes;
  reserved_ = nextSeq_ + settings_.reserveBlock;
  WriteStateLocked(settings_.fsync != FsyncPolicy::Never);

  std::uint64_t pending = 0;
  for (const auto& s : segments_) pending += s->CountFrom(ackedBelow_);
  pending -= ackedAhead_.size();
  std::string text = "spool " + dir.string() + ": ";
  if (pending == 0) {
    text += "nothing to send";
  } else {
    text += std::to_string(pending) + " entries to send first (seq " +
            std::to_string(ackedBelow_) + " to " + std::to_string(lastSeq) + ")";
  }
  log_(text + "; " + std::to_string(totalBytes_) + " bytes in " +
       std::to_string(segments_.size()) + " segments; next seq " + std::to_string(nextSeq_));
}

void Spool::WriteStateLocked(bool sync) {
  const fs::path temp = settings_.dir / "state.tmp";
  const std::string text = "acked " + std::to_string(ackedBelow_) + "\nreserved " +
                           std::to_string(reserved_) + "\nboot " +
                           (boot_.empty() ? std::string("-") : boot_) + "\nclean " +
                           (closed_ ? "1" : "0") + "\n";
  auto file = File::Open(temp, O_WRONLY | O_CREAT | O_TRUNC);
  bool ok = file && file->WriteAll(text.data(), text.size()) && (!sync || file->Datasync());
  file.reset();
  ok = ok && rename(temp.c_str(), (settings_.dir / "state").c_str()) == 0;
  if (!ok) {
    log_(ErrnoText("spool: cannot write " + (settings_.dir / "state").string()));
    return;
  }
  if (sync) SyncDir(settings_.dir);
  stateAckedBelow_ = ackedBelow_;
}

Spool::Segment* Spool::FindLocked(std::uint64_t seq) {
  for (const auto& s : segments_) {
    if (s->count > 0 && s->first <= seq && seq <= s->last) return s.get();
  }
  return nullptr;
}

void Spool::AdvanceLocked() {
  for (;;) {
    while (!ackedAhead_.empty() && *ackedAhead_.begin() <= ackedBelow_) {
      if (*ackedAhead_.begin() == ackedBelow_) ++ackedBelow_;
      ackedAhead_.erase(ackedAhead_.begin());
    }
    if (ackedBelow_ >= nextSeq_ || FindLocked(ackedBelow_)) return;
    // A gap in the numbers (a restart after a crash of the machine): on to the next segment.
    std::uint64_t next = nextSeq_;
    for (const auto& s : segments_) {
      if (s->count > 0 && s->first > ackedBelow_) {
        next = s->first;
        break;
      }
    }
    ackedBelow_ = next;
  }
}

void Spool::RemoveDoneLocked() {
  while (!segments_.empty()) {
    Segment& front = *segments_.front();
    const bool active = writing_ && segments_.size() == 1;
    if (active || (front.count > 0 && front.last >= ackedBelow_)) return;
    // The numbers below ackedBelow_ must be on record before their entries go, or a restart
    // could give them again.
    if (stateAckedBelow_ != ackedBelow_) WriteStateLocked(false);
    std::error_code ignored;
    fs::remove(front.path, ignored);
    totalBytes_ -= front.bytes;
    segments_.pop_front();
  }
}

bool Spool::RotateLocked() {
  if (writing_) {
    segments_.back()->writer.reset();
    writing_ = false;
  }
  auto segment = std::make_unique<Segment>();
  segment->path = PathOf(nextSeq_);
  auto file = File::Open(segment->path, O_WRONLY | O_CREAT | O_TRUNC | O_APPEND);
  if (!file || !file->WriteAll(kMagic, kHeaderBytes)) {
    log_(ErrnoText("spool: cannot write " + segment->path.string()));
    return false;
  }
  segment->writer = std::move(file);
  segment->id = nextSegmentId_++;
  segment->first = nextSeq_;
  totalBytes_ += segment->bytes;
  segments_.push_back(std::move(segment));
  writing_ = true;
  dirUnsynced_ = true;
  return true;
}

void Spool::DropOldestLocked() {
  Segment& front = *segments_.front();
  if (writing_ && segments_.size() == 1) {
    front.writer.reset();
    writing_ = false;
  }
  std::uint64_t lost = front.CountFrom(ackedBelow_);
  for (auto it = ackedAhead_.lower_bound(front.first);
       it != ackedAhead_.end() && *it <= front.last; ++it) {
    --lost;
  }
  if (front.count > 0) {
    ackedBelow_ = std::max(ackedBelow_, front.last + 1);
    AdvanceLocked();
  }
  if (lost > 0) {
    counts_.dropped += lost;
    log_("spool full (" + std::to_string(settings_.maxBytes) + " bytes): dropped the " +
         std::to_string(lost) + " oldest entries not acknowledged (seq up to " +
         std::to_string(front.last) + "); " + std::to_string(counts_.dropped) +
         " dropped in all");
  }
  if (stateAckedBelow_ != ackedBelow_) WriteStateLocked(false);
  std::error_code ignored;
  fs::remove(front.path, ignored);
  totalBytes_ -= front.bytes;
  segments_.pop_front();
}

std::optional<std::uint64_t> Spool::Append(std::string_view type, std::string_view payload) {
  std::lock_guard lock(mutex_);
  const std::uint64_t body = kBodyFixedBytes + type.size() + payload.size();
  const std::uint64_t record = kRecordHeaderBytes + body;
  if (closed_) {
    ++counts_.dropped;
    log_("spool closed: an entry that came after the end was not kept");
    return std::nullopt;
  }
  if (type.size() > 255 || record > settings_.maxBytes / 4) {
    ++counts_.dropped;
    log_("spool: an entry of " + std::to_string(record) +
         " bytes is larger than a quarter of the spool (--spool-max-bytes " +
         std::to_string(settings_.maxBytes) + ") and was not kept");
    return std::nullopt;
  }
  auto needsNewSegment = [&] {
    if (!writing_) return true;
    const Segment& active = *segments_.back();
    return active.count > 0 && active.bytes + record > settings_.segmentBytes;
  };
  while (!segments_.empty() &&
         totalBytes_ + record + (needsNewSegment() ? kHeaderBytes : 0) > settings_.maxBytes) {
    DropOldestLocked();
  }
  if (needsNewSegment() && !RotateLocked()) {
    ++counts_.dropped;
    return std::nullopt;
  }
  if (nextSeq_ >= reserved_) {
    reserved_ = nextSeq_ + settings_.reserveBlock;
    WriteStateLocked(settings_.fsync != FsyncPolicy::Never);
  }
  const std::uint64_t seq = nextSeq_;
  std::string bytes;
  bytes.reserve(record);
  Put<std::uint32_t>(bytes, static_cast<std::uint32_t>(body));
  Put<std::uint32_t>(bytes, 0);
  Put<std::uint64_t>(bytes, seq);
  Put<std::uint8_t>(bytes, static_cast<std::uint8_t>(type.size()));
  bytes.append(type);
  bytes.append(payload);
  const std::uint32_t crc = Crc32(bytes.data() + kRecordHeaderBytes, body);
  std::memcpy(bytes.data() + 4, &crc, sizeof crc);

  Segment& active = *segments_.back();
  if (!active.writer->WriteAll(bytes.data(), bytes.size())) {
    log_(ErrnoText("spool: cannot write to " + active.path.string() + "; the entry is lost"));
    active.writer->Truncate(active.bytes);  // no half record left behind
    ++counts_.dropped;
    return std::nullopt;
  }
  if (active.count == 0) active.first = seq;
  active.last = seq;
  ++active.count;
  active.bytes += record;
  totalBytes_ += record;
  ++nextSeq_;
  ++counts_.appended;
  if (settings_.fsync == FsyncPolicy::Always) {
    if (!active.writer->Datasync()) log_(ErrnoText("spool: fsync of " + active.path.string()));
  } else if (settings_.fsync == FsyncPolicy::Interval &&
             (unsynced_.empty() || unsynced_.back() != active.writer)) {
    unsynced_.push_back(active.writer);
  }
  return seq;
}

std::optional<SpoolEntry> Spool::ReadRecordLocked(Segment& segment, std::uint64_t& offset) {
  if (!segment.reader) {
    segment.reader = File::Open(segment.path, O_RDONLY);
    if (!segment.reader) return std::nullopt;
  }
  // The bytes [offset, offset + size) from the segment's read buffer, refilled with one pread
  // of at least kReadAhead bytes when they are not in it.
  auto view = [&](std::uint64_t size) -> const char* {
    if (offset + size > segment.bytes) return nullptr;
    auto& buffer = segment.buffer;
    if (offset < segment.bufferStart || offset + size > segment.bufferStart + buffer.size()) {
      const std::uint64_t want = std::min(std::max(size, kReadAhead), segment.bytes - offset);
      buffer.resize(want);
      segment.bufferStart = offset;
      if (!segment.reader->ReadAt(buffer.data(), want, offset)) {
        buffer.clear();
        return nullptr;
      }
    }
    return buffer.data() + (offset - segment.bufferStart);
  };
  const char* header = view(kRecordHeaderBytes);
  if (!header) return std::nullopt;
  const auto length = Get<std::uint32_t>(header);
  const auto crc = Get<std::uint32_t>(header + 4);
  if (length < kBodyFixedBytes) return std::nullopt;
  const char* record = view(kRecordHeaderBytes + length);
  if (!record) return std::nullopt;
  const char* body = record + kRecordHeaderBytes;
  if (Crc32(body, length) != crc) return std::nullopt;
  const auto typeLength = static_cast<unsigned char>(body[8]);
  if (typeLength > length - kBodyFixedBytes) return std::nullopt;
  SpoolEntry entry;
  entry.seq = Get<std::uint64_t>(body);
  entry.type.assign(body + kBodyFixedBytes, typeLength);
  entry.payload.assign(body + kBodyFixedBytes + typeLength, length - kBodyFixedBytes - typeLength);
  offset += kRecordHeaderBytes + length;
  return entry;
}

std::vector<SpoolEntry> Spool::ReadNext(std::size_t max) {
  std::lock_guard lock(mutex_);
  std::vector<SpoolEntry> out;
  while (out.size() < max) {
    auto it = std::find_if(segments_.begin(), segments_.end(),
                           [&](const auto& s) { return s->id >= readSegmentId_; });
    if (it == segments_.end()) break;
    Segment& segment = **it;
    if (segment.id != readSegmentId_) {
      readSegmentId_ = segment.id;
      readOffset_ = kHeaderBytes;
    }
    if (readOffset_ >= segment.bytes) {
      if (std::next(it) == segments_.end()) break;
      std::string().swap(segment.buffer);  // read to its end: the buffer is not needed again
      readSegmentId_ = (*std::next(it))->id;
      readOffset_ = kHeaderBytes;
      continue;
    }
    auto entry = ReadRecordLocked(segment, readOffset_);
    if (!entry) {
      log_("spool: cannot read " + segment.path.string() + " at offset " +
           std::to_string(readOffset_) + "; the rest of that segment is passed over");
      readOffset_ = segment.bytes;
      continue;
    }
    if (entry->seq < ackedBelow_ || ackedAhead_.count(entry->seq)) continue;
    out.push_back(std::move(*entry));
  }
  return out;
}

bool Spool::HasUnread() const {
  std::lock_guard lock(mutex_);
  for (const auto& s : segments_) {
    if (s->id > readSegmentId_ && s->count > 0) return true;
    if (s->id == readSegmentId_ && readOffset_ < s->bytes) return true;
  }
  return false;
}

void Spool::Acknowledge(std::uint64_t seq) {
  std::lock_guard lock(mutex_);
  if (seq < ackedBelow_ || seq >= nextSeq_ || !FindLocked(seq)) return;
  if (!ackedAhead_.insert(seq).second) return;
  ++counts_.acknowledged;
  AdvanceLocked();
  RemoveDoneLocked();
}

void Spool::Rewind() {
  std::lock_guard lock(mutex_);
  readSegmentId_ = segments_.empty() ? nextSegmentId_ : segments_.front()->id;
  readOffset_ = kHeaderBytes;
}

void Spool::Sync() {
  std::vector<std::shared_ptr<File>> files;
  bool dir = false;
  {
    std::lock_guard lock(mutex_);
    files.swap(unsynced_);
    std::swap(dir, dirUnsynced_);
    if (!closed_ && stateAckedBelow_ != ackedBelow_) WriteStateLocked(false);
  }
  if (settings_.fsync == FsyncPolicy::Never) return;
  for (const auto& file : files) {
    if (!file->Datasync()) log_(ErrnoText("spool: fsync of " + file->path().string()));
  }
  if (dir) SyncDir(settings_.dir);
}

void Spool::Close() {
  std::lock_guard lock(mutex_);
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
  WriteStateLocked(settings_.fsync != FsyncPolicy::Never);
}

SpoolStats Spool::Stats() const {
  std::lock_guard lock(mutex_);
  SpoolStats stats = counts_;
  for (const auto& s : segments_) stats.pending += s->CountFrom(ackedBelow_);
  stats.pending -= ackedAhead_.size();
  stats.bytes = totalBytes_;
  stats.segments = segments_.size();
  stats.nextSeq = nextSeq_;
  stats.ackedBelow = ackedBelow_;
  return stats;
}

}  // namespace vyr::tools::forward
