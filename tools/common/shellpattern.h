// ShellPatternMatches: whether a text matches a shell pattern as fnmatch with no flags has it:
// '*', '?', '[...]' (ranges; '!' or '^' first to negate) and '\' to take the next character as
// it is. POSIX has fnmatch (shellpattern.cpp); Windows' C library lacks it, so
// shellpattern_windows.cpp matches the same forms itself.
//
// Threading: a pure function.
#pragma once

#include <string>

namespace vyr::tools {

bool ShellPatternMatches(const std::string& pattern, const std::string& text);

}  // namespace vyr::tools
