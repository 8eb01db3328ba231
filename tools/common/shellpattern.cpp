// ShellPatternMatches with POSIX's fnmatch (see shellpattern.h).
#include "shellpattern.h"

#include <fnmatch.h>

namespace vyr::tools {

bool ShellPatternMatches(const std::string& pattern, const std::string& text) {
  return fnmatch(pattern.c_str(), text.c_str(), 0) == 0;
}

}  // namespace vyr::tools
