// Service names.
#include "servicename.h"

namespace vyr::proglibs::ipc2 {

// Accepts a name only if each byte is in a fixed ASCII set, independent of locale; barring a
// leading '.' also excludes "." and "..".
bool IsPlainServiceName(const std::string& name) {
  if (name.empty() || name.size() > kMaxServiceName || name[0] == '.') return false;
  for (const char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace vyr::proglibs::ipc2
