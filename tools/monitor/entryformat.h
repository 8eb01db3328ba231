// The output modes of zorvane-monitor, in the manner of journalctl -o: how one log entry
// becomes one line.
//
//   short   the default: time, the type's short name, the code and the message, then the MRI
//           and the job attributes that are set, when present:
//           2026-12-23T07:35:51.110874Z PE    PE-5012 Fuser temperature out of range
//             (mri://engine/fuser) job: media_width=215900 media_name="Letter tabbed" ...
//   record  the record's own text form (LogMessage::toString)
//   json    the JSON form, which zorvane-logd --replay reads
//
// No field is ever cut. Control characters stay escaped (\n, \x1b, the C1 controls, bytes that
// are not UTF-8), so that an entry is one line and cannot drive a terminal; in the short form
// with colour, only the colour codes this file adds reach the terminal.
//
// Stateless; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "vyr/iface/zorvane/logmessage.h"
#include "vyr/iface/zorvane/logtype.h"

namespace vyr::tools {

enum class OutputMode { Short, Record, Json };

// "short", "record" or "json".
std::optional<OutputMode> OutputModeFromName(std::string_view name);

// The type's name without "LOGTYPE_" ("PE", "EVENT"), or its number when it has no name.
std::string ShortTypeName(vyr::iface::zorvane::LogType type);

// One entry as one line, without the line end. `colour` colours the type and code of the short
// form by type (errors red, warnings yellow, the recoverable ones magenta).
std::string FormatEntry(const vyr::iface::zorvane::LogMessage& message, OutputMode mode,
                        bool colour);
// The same line appended to `out`, so that a caller can reuse one buffer.
void AppendEntry(std::string& out, const vyr::iface::zorvane::LogMessage& message, OutputMode mode,
                 bool colour);

}  // namespace vyr::tools
