// ShellPatternMatches on Windows, whose C library has no fnmatch (see shellpattern.h).
#include "shellpattern.h"

namespace vyr::tools {

namespace {

// The rest of `s` against the rest of `p`; a '*' tries every rest of `s`.
bool GlobMatches(const char* p, const char* s) {
  for (; *p != '\0'; ++p, ++s) {
    if (*p == '*') {
      while (p[1] == '*') ++p;
      for (const char* rest = s;; ++rest) {
        if (GlobMatches(p + 1, rest)) return true;
        if (*rest == '\0') return false;
      }
    }
    if (*s == '\0') return false;
    if (*p == '?') continue;
    if (*p == '[') {
      const char* q = p + 1;
      const bool negate = *q == '!' || *q == '^';
      if (negate) ++q;
      bool found = false;
      bool closed = false;
      for (bool first = true; *q != '\0'; first = false, ++q) {
        if (*q == ']' && !first) {
          closed = true;
          break;
        }
        const char low = *q;
        char high = low;
        if (q[1] == '-' && q[2] != ']' && q[2] != '\0') {
          high = q[2];
          q += 2;
        }
        if (low <= *s && *s <= high) found = true;
      }
      if (closed) {
        if (found == negate) return false;
        p = q;
        continue;
      }
      // No closing ']': the '[' is an ordinary character.
    } else if (*p == '\\' && p[1] != '\0') {
      ++p;
    }
    if (*p != *s) return false;
  }
  return *s == '\0';
}

}  // namespace

bool ShellPatternMatches(const std::string& pattern, const std::string& text) {
  return GlobMatches(pattern.c_str(), text.c_str());
}

}  // namespace vyr::tools
