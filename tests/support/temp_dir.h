// TempDir: a private directory for one test or benchmark (its sockets, its files), removed with
// what is left in it when the TempDir ends.
#pragma once

#if defined(_WIN32)
#include <direct.h>
#include <stdlib.h>
#endif

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

namespace vyr::testing {

class TempDir {
 public:
  TempDir() {
#if defined(_WIN32)
    // Windows' C library has no mkdtemp: a name of its own in the user's temporary folder.
    std::string pattern =
        (std::filesystem::temp_directory_path() / "zorvane-test-XXXXXX").string();
    if (_mktemp_s(pattern.data(), pattern.size() + 1) != 0 || _mkdir(pattern.c_str()) != 0) {
      throw std::runtime_error("cannot make a temporary folder");
    }
    path_ = pattern;
#else
    char pattern[] = "/tmp/zorvane-test-XXXXXX";
    if (mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
#endif
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace vyr::testing
