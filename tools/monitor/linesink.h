// LineSink: where the monitor's printer puts its lines: the output itself (LineOutput, each line
// written before WriteLine returns) or the queue of the printing thread (LineQueue).
//
// Threading: as the implementation says; both take lines from any thread.
#pragma once

#include <string_view>

namespace vyr::tools {

class LineSink {
 public:
  virtual ~LineSink() = default;
  // Takes `line` (without its line end); false when the output failed, now or before.
  virtual bool WriteLine(std::string_view line) = 0;
};

}  // namespace vyr::tools
