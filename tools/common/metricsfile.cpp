// WriteFileAtomically: a temporary file beside the target, then a rename over it.
#include "metricsfile.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace vyr::tools {

std::string WriteFileAtomically(const std::string& path, const std::string& text) {
  // The suffix keeps the temporary file in the target's directory, hence normally on one file
  // system, which rename needs.
  const std::string temporary = path + ".tmp";
  std::FILE* file = std::fopen(temporary.c_str(), "wb");
  if (file == nullptr) return "cannot write " + temporary + ": " + std::strerror(errno);
  const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
  // Saved now because fclose may overwrite errno.
  const int writeError = errno;
  // fclose stands first so that it runs even after a short write. Its result counts too: buffered
  // text may reach the system only here, where a full disk then shows.
  if (std::fclose(file) != 0 || !written) {
    const int error = written ? errno : writeError;
    std::remove(temporary.c_str());
    return "cannot write " + temporary + ": " + std::strerror(error);
  }
  std::error_code renameError;
  std::filesystem::rename(temporary, path, renameError);
  if (renameError) {
    std::remove(temporary.c_str());
    return "cannot rename " + temporary + " to " + path + ": " + renameError.message();
  }
  return "";
}

}  // namespace vyr::tools
