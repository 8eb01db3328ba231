// SmallDisk: a tmpfs of a few hundred KiB mounted on a directory, which a test fills (Fill: a
// file takes all that is left, so the next write that needs room fails with ENOSPC) and
// empties again (Free), to show what a program does when its disk is full and when it has
// room again. Mounting needs root: Available() says whether it can be had, and why not (on
// Windows, which has no tmpfs, never).
//
// Threading: one test thread. Lifetime: the destructor unmounts (lazily, so that a program
// still holding a file there does not keep it) and removes the mount point.
#pragma once

#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace vyr::testing {

class SmallDisk {
 public:
  // Mounts a tmpfs of `kib` KiB on `dir` (made if missing).
  SmallDisk(std::filesystem::path dir, unsigned kib) : dir_(std::move(dir)) {
    std::error_code ignored;
    std::filesystem::create_directories(dir_, ignored);
#if defined(_WIN32)
    (void)kib;
    why_ = "needs a tmpfs, which Windows has not";
#else
    const std::string options = "size=" + std::to_string(kib) + "k,mode=0755";
    if (geteuid() != 0) {
      why_ = "needs root, to mount a small tmpfs";
    } else if (mount("tmpfs", dir_.c_str(), "tmpfs", 0, options.c_str()) != 0) {
      why_ = std::string("cannot mount a tmpfs: ") + std::strerror(errno);
    } else {
      mounted_ = true;
    }
#endif
  }
  ~SmallDisk() {
#if !defined(_WIN32)
    if (mounted_) umount2(dir_.c_str(), MNT_DETACH);
#endif
    std::error_code ignored;
    std::filesystem::remove(dir_, ignored);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  bool Available() const { return mounted_; }
  const std::string& WhyNot() const { return why_; }
  const std::filesystem::path& Dir() const { return dir_; }

  // Takes every free byte with a file of its own; false when the disk did not fill.
  bool Fill() {
#if defined(_WIN32)
    return false;
#else
    const auto path = dir_ / ".filler";
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const std::vector<char> block(4096, 'f');
    bool full = false;
    for (;;) {
      const auto n = write(fd, block.data(), block.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        full = errno == ENOSPC;
        break;
      }
    }
    close(fd);
    return full;
#endif
  }
  // Gives the filler's room back.
  void Free() {
    std::error_code ignored;
    std::filesystem::remove(dir_ / ".filler", ignored);
  }

 private:
  std::filesystem::path dir_;
  bool mounted_ = false;
  std::string why_;
};

}  // namespace vyr::testing
