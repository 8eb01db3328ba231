// The JSON form of log entries: one LogMessage per JSON object, as zorvane-logd reads it and
// zorvane-monitor --json writes it, so that a monitor's output can be replayed.
//
//   {"timestamp": "2026-12-23T10:32:45.123456Z", "type": "LOGTYPE_PE", "error_code": "PE-4711",
//    "error_mri": "mri://engine/fuser", "error_message": "Fuser over temperature",
//    "job_attributes": {"media_width": 210000, ..., "media_feed_direction": "LEF"}}
//
// Field names are those of the records. `timestamp` is ISO-8601 in UTC; `type` is one of the six
// names (a value without a name travels as its number); `error_code` is a text. The optional
// parts `error_mri`, `error_message` and `job_attributes` are left out when absent (null is read
// as absent too). In `job_attributes` a field that is left out takes the record's default (0,
// false, empty). Unknown field names are refused, so that a misspelt name is not lost silently.
// Texts are UTF-8 in JSON: when a record's text holds bytes that are not UTF-8, they are written
// as U+FFFD.
//
// Stateless; any thread.
#pragma once

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>

#include "vyr/iface/zorvane/jobattributes.h"
#include "vyr/iface/zorvane/logmessage.h"
#include "vyr/iface/zorvane/logtype.h"

namespace vyr::tools {

using Json = nlohmann::ordered_json;

// A JSON text that is not a log entry. what() says which field is wrong and why, for example
// "type: unknown log type name \"LOGTYPE_FOO\" (expected one of LOGTYPE_WAR, ...)".
class JsonFormatError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The six names, in the order of their values.
const char* const* LogTypeNames();
inline constexpr int kLogTypeNameCount = 6;

// The LogType named exactly `name`, checked against the six names first; raises JsonFormatError
// for any other text (nothing is reported through the diagnostics library).
vyr::iface::zorvane::LogType LogTypeFromName(std::string_view name);

Json ToJson(const vyr::iface::zorvane::JobAttributes& attributes);
Json ToJson(const vyr::iface::zorvane::LogMessage& message);

// Raise JsonFormatError when `json` is not the form above.
vyr::iface::zorvane::JobAttributes JobAttributesFromJson(const Json& json);
vyr::iface::zorvane::LogMessage LogMessageFromJson(const Json& json);

// One entry as one line of JSON, without the line end: the bytes of ToJson(message).dump()
// (no blanks; U+FFFD for bytes that are not UTF-8), made without building the JSON value.
std::string ToJsonLine(const vyr::iface::zorvane::LogMessage& message);
// The same line appended to `out`, so that a caller can reuse one buffer.
void AppendJsonLine(std::string& out, const vyr::iface::zorvane::LogMessage& message);
// Parses one line; raises JsonFormatError, and nothing else, for any text that is not JSON or
// not a log entry (numbers out of range included). Callable on its own, any input.
vyr::iface::zorvane::LogMessage ParseJsonLine(std::string_view line);

}  // namespace vyr::tools
