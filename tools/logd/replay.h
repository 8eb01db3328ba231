// The log sources of zorvane-logd: the replay of JSON lines and the generator of plausible
// entries.
//
// Replay reads one entry per line (the JSON form of logjson.h). A blank line is passed over; a
// line that is not an entry, or is longer than the line bound, is skipped with one message that
// names its line number and the reason, and the replay goes on.
//
// Threading: one thread runs a replay or a generator.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "linereader.h"
#include "vyr/iface/datetime/datetime.h"
#include "vyr/iface/zorvane/logmessage.h"

namespace vyr::tools {

struct ReplayCounts {
  std::uint64_t accepted = 0;
  std::uint64_t skipped = 0;
};

// Hands every entry of `reader` to `accept` in order; `log` gets one line per skipped line.
// `source` names the input in those lines.
ReplayCounts Replay(LineReader& reader, const std::string& source,
                    const std::function<void(vyr::iface::zorvane::LogMessage)>& accept,
                    const std::function<void(const std::string&)>& log);

// Makes plausible entries of every type, one after the other: the types in turn, realistic
// error codes, MRIs and messages, and job attributes on about every third entry. The same
// sequence every run; the time stamp is the current time, or the one given (a source that makes
// a burst of entries at once reads the clock once for it).
class Generator {
 public:
  vyr::iface::zorvane::LogMessage Next();
  vyr::iface::zorvane::LogMessage Next(vyr::iface::datetime::DateTime at);

 private:
  std::uint64_t count_ = 0;
};

}  // namespace vyr::tools
