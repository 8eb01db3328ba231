// EntryFilter: which entries zorvane-monitor prints and counts. An entry passes when its type is
// one of the types given (any type when none is given) and its code matches one of the code
// patterns given (any code when none is given).
//
// Types are named with or without the "LOGTYPE_" prefix and in any case ("PE", "morpe",
// "LOGTYPE_WAR"), several in one text separated by commas. Code patterns are shell globs
// ("PE-5*", "MRE-44?0").
//
// Threading: set up on one thread, then Matches from any thread (it changes nothing).
#pragma once

#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "vyr/iface/zorvane/logmessage.h"

namespace vyr::tools {

class EntryFilter {
 public:
  // Adds the types of `list`; raises std::invalid_argument naming a text that is not a type.
  void AddTypes(std::string_view list);
  // Adds a shell pattern; raises std::invalid_argument naming a pattern that cannot match as
  // written (a '[' that is never closed, a '\\' at the end, an empty one), which would
  // otherwise pass nothing and leave the monitor waiting for ever.
  void AddCodePattern(std::string pattern);
  // Why `pattern` is refused, or empty.
  static std::string PatternError(std::string_view pattern);

  bool Matches(const vyr::iface::zorvane::LogMessage& message) const;
  // True when it lets every entry pass.
  bool PassesAll() const { return types_.empty() && codePatterns_.empty(); }

 private:
  std::set<int> types_;
  std::vector<std::string> codePatterns_;
};

}  // namespace vyr::tools
