// ReachableCopy: programs of the build, and the shared libraries they load, copied into a
// directory that every user may enter, for the tests that run a program as another user. That
// user may be unable to reach the build tree (a checkout inside a directory of mode 0700, such as
// a home directory or a folder made by mktemp -d), and no test changes the modes of the checkout
// or of its parents.
//
// Layout: /tmp/zorvane-reachable-XXXXXX (0711: others pass through but can neither list nor
// write it) holding bin/ and lib/ (0755), whose copies are 0755 whatever the umask was when the
// build made the originals. Program() names a program's copy; LibraryPath() is for
// LD_LIBRARY_PATH, which the loader searches before the RUNPATH into the build tree. The
// directory and everything in it go when the ReachableCopy ends.
//
// Threading: one thread makes and ends a ReachableCopy. POSIX only.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace vyr::testing {

class ReachableCopy {
 public:
  // `programs` and `libraries`: paths in the build tree; a library by the name the loader looks
  // for (its SONAME), which may be a symbolic link: the copy holds what it points to.
  ReachableCopy(const std::vector<std::string>& programs,
                const std::vector<std::string>& libraries) {
    char pattern[] = "/tmp/zorvane-reachable-XXXXXX";
    if (mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = pattern;
    try {
      namespace fs = std::filesystem;
      fs::permissions(root_, fs::perms(0711));
      CopyInto("bin", programs);
      CopyInto("lib", libraries);
    } catch (...) {
      Remove();
      throw;
    }
  }
  ~ReachableCopy() { Remove(); }
  ReachableCopy(const ReachableCopy&) = delete;
  ReachableCopy& operator=(const ReachableCopy&) = delete;

  // The copy of `program` (a path given to the constructor).
  std::string Program(const std::string& program) const {
    return (root_ / "bin" / std::filesystem::path(program).filename()).string();
  }
  std::string LibraryPath() const { return (root_ / "lib").string(); }

 private:
  void CopyInto(const char* folder, const std::vector<std::string>& files) {
    namespace fs = std::filesystem;
    const fs::path dir = root_ / folder;
    fs::create_directory(dir);
    fs::permissions(dir, fs::perms(0755));
    for (const auto& file : files) {
      const fs::path copy = dir / fs::path(file).filename();
      fs::copy_file(file, copy);
      fs::permissions(copy, fs::perms(0755));
    }
  }

  void Remove() {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }

  std::filesystem::path root_;
};

}  // namespace vyr::testing
