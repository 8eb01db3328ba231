// fileio with POSIX calls (see fileio.h).
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "fileio.h"

namespace vyr::tools::fileio {

namespace fs = std::filesystem;

// Owns the descriptor: it is closed exactly once, when the File holding this goes, and that also
// lets go of a lock taken by TryLock.
struct File::Handle {
  explicit Handle(int descriptor) : fd(descriptor) {}
  ~Handle() { close(fd); }
  const int fd;
};

File::File(std::unique_ptr<Handle> handle, fs::path path)
    : handle_(std::move(handle)), path_(std::move(path)) {}

// Defined here because unique_ptr needs the complete Handle to delete it, and the header only
// declares that type.
File::~File() = default;

// The mode matters only for the kinds with O_CREAT, and only when the file is new; the process's
// umask still takes bits from it, so 0640 under umask 077 becomes 0600.
std::unique_ptr<File> File::Open(const fs::path& path, OpenFor how, unsigned mode) {
  int flags = 0;
  switch (how) {
    case OpenFor::Read: flags = O_RDONLY; break;
    case OpenFor::Write: flags = O_WRONLY; break;
    case OpenFor::Replace: flags = O_WRONLY | O_CREAT | O_TRUNC; break;
    // O_APPEND makes the kernel find the end at each write, so after a Truncate the next write
    // lands at the new end and leaves no hole.
    case OpenFor::Append: flags = O_WRONLY | O_CREAT | O_TRUNC | O_APPEND; break;
    // No O_TRUNC: opening a lock file that another process holds must leave its contents alone.
    case OpenFor::Lock: flags = O_RDWR | O_CREAT; break;
  }
  // O_CLOEXEC also keeps a program started from here from holding a flock after this File is
  // closed.
  const int fd = open(path.c_str(), flags | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) return nullptr;
  return std::unique_ptr<File>(new File(std::make_unique<Handle>(fd), path));
}

// One write may take only part: of 10 bytes it may accept 6, and the loop then offers the other 4.
// After false, some of the bytes may already be in the file.
bool File::WriteAll(const char* data, std::size_t size) {
  while (size > 0) {
    const auto n = write(handle_->fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool File::ReadAt(char* data, std::size_t size, std::uint64_t offset) const {
  while (size > 0) {
    // pread takes its own offset and leaves the descriptor's position alone; a result of 0 is the
    // end of the file, so a short file gives false.
    const auto n = pread(handle_->fd, data, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
  return true;
}

bool File::Datasync() const { return fdatasync(handle_->fd) == 0; }

bool File::Truncate(std::uint64_t size) const {
  return ftruncate(handle_->fd, static_cast<off_t>(size)) == 0;
}

// A flock belongs to the open file, not to the process, so a second Open of the same path in this
// process is refused too.
bool File::TryLock() { return flock(handle_->fd, LOCK_EX | LOCK_NB) == 0; }

std::optional<std::string> ReadFrom(const fs::path& path, std::uint64_t offset) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  if (offset > 0) in.seekg(static_cast<std::streamoff>(offset));
  std::ostringstream rest;
  // An empty rest sets only the stream's fail bit, so an empty file gives an empty string, not
  // nullopt.
  rest << in.rdbuf();
  return rest.str();
}

bool MakeDirectory(const fs::path& dir, unsigned mode) {
  // A directory that exists keeps the mode it has.
  return mkdir(dir.c_str(), static_cast<mode_t>(mode)) == 0 || errno == EEXIST;
}

std::optional<DirectoryInfo> InspectDirectory(const fs::path& dir) {
  struct stat st {};
  // stat follows symbolic links, so the owner and mode are those of the target. Mode 0770 sets
  // othersMayWrite through the group bit; 0750 does not.
  if (stat(dir.c_str(), &st) != 0) return std::nullopt;
  DirectoryInfo info;
  info.directory = S_ISDIR(st.st_mode);
  info.ours = st.st_uid == geteuid();
  info.othersMayWrite = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  return info;
}

std::optional<std::chrono::system_clock::time_point> ModifiedTime(const fs::path& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return std::nullopt;
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

bool Replace(const fs::path& from, const fs::path& to) {
  // rename works only within one file system, so the temporary file belongs beside its target.
  return rename(from.c_str(), to.c_str()) == 0;
}

bool Remove(const fs::path& path) { return unlink(path.c_str()) == 0; }

void SyncDirectory(const fs::path& dir) {
  const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    fsync(fd);
    close(fd);
  }
}

bool RandomBytes(void* data, std::size_t size) {
  auto* bytes = static_cast<unsigned char*>(data);
  std::size_t got = 0;
  while (got < size) {
    // getrandom may return fewer bytes than asked for or be interrupted by a signal, hence the
    // loop.
    const auto n = getrandom(bytes + got, size - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

std::string BootId() {
  std::ifstream in("/proc/sys/kernel/random/boot_id");
  std::string id;
  std::getline(in, id);
  return id;
}

std::string CurrentUser() { return std::to_string(static_cast<std::int64_t>(geteuid())); }

std::optional<fs::path> UserStateHome() {
  const auto variable = [](const char* name) -> std::string {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
  };
  // A relative value is passed over as if unset, and HOME is tried next.
  if (const std::string xdg = variable("XDG_STATE_HOME"); !xdg.empty() && xdg.front() == '/') {
    return fs::path(xdg);
  }
  if (const std::string home = variable("HOME"); !home.empty() && home.front() == '/') {
    return fs::path(home) / ".local" / "state";
  }
  return std::nullopt;
}

std::optional<fs::path> SystemStateHome() { return fs::path("/var/lib"); }

// errno is per thread and later library calls may change it, so ask right after the failure.
std::string LastErrorText() { return std::strerror(errno); }

}  // namespace vyr::tools::fileio
