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
  // From now on WriteLine returns only once its line is in the output: the service takes a
  // returned delivery of a durable client as received for good (its position moves past it),
  // so a line must not wait in this process, which a SIGKILL would lose. The output itself
  // writes each line before it returns already.
  virtual void WriteThrough() {}
};

}  // namespace vyr::tools
