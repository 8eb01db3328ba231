/*
 * Turns one log entry into text in the chosen output mode. FormatEntry and AppendEntry share one
 * path: the first fills a new string through the second, which appends to the caller's. The record
 * and JSON forms come nearly ready from other functions, while the short form is put together here
 * from escaped fields, with colour and job attributes added last.
 */
#include "entryformat.h"

#include <sstream>

#include "logjson.h"
#include "textescape.h"
#include "vyr/diagnostics/sink.h"

namespace vyr::tools {

namespace zv = vyr::iface::zorvane;

namespace {

constexpr std::string_view kPrefix = "LOGTYPE_";
// Names shorter than this are padded, so that the codes line up; it is a minimum and cuts nothing.
constexpr std::size_t kTypeWidth = 5;  // "MORPE", "EVENT"

const char* ColourOf(zv::LogType type) {
  switch (type) {
    case zv::LOGTYPE_PE:
    case zv::LOGTYPE_MORPE:
      return "\x1b[1;31m";
    case zv::LOGTYPE_ORE:
    case zv::LOGTYPE_MRE:
      return "\x1b[35m";
    case zv::LOGTYPE_WAR:
      return "\x1b[33m";
    default:
      // No colour: ShortLine then adds no reset code either.
      return nullptr;
  }
}

// A text of the short form: escaped, and quoted when it holds a blank, so that the fields stay
// apart.
std::string Shown(const std::string& text) {
  const std::string escaped = EscapeForTerminal(text);
  if (escaped.find_first_of(" \"") == std::string::npos) return escaped;
  std::string quoted = "\"";
  for (const char c : escaped) {
    // An inner quote gets a backslash, so that it does not look like the end of the value: a "b"
    // is shown as "a \"b\"".
    if (c == '"') quoted += '\\';
    quoted += c;
  }
  return quoted + "\"";
}

// The job attributes that differ from their defaults (0, false, empty), in the record's order.
std::string JobPart(const zv::JobAttributes& attributes) {
  std::string part;
  // Going through the JSON form lets one loop treat each field by its value's kind, with no list
  // of attributes to keep here.
  const Json fields = ToJson(attributes);
  for (const auto& [name, value] : fields.items()) {
    std::string shown;
    if (value.is_string()) {
      const auto text = value.get<std::string>();
      if (text.empty()) continue;
      shown = Shown(text);
    } else if (value.is_boolean()) {
      if (!value.get<bool>()) continue;
      shown = "true";
    } else {
      if (value.get<std::int64_t>() == 0) continue;
      shown = value.dump();
    }
    part += (part.empty() ? "" : " ") + name + "=" + shown;
  }
  // Tells attributes that are present but all default from an entry without any, for which
  // ShortLine writes no job part.
  return part.empty() ? "(all defaults)" : part;
}

std::string ShortLine(const zv::LogMessage& message, bool colour) {
  std::ostringstream timestamp;
  timestamp << message.getTimestamp();
  std::string type = ShortTypeName(message.getType());
  // "PE" gets three blanks, so its code starts in the same column as that of "MORPE".
  if (type.size() < kTypeWidth) type.resize(kTypeWidth, ' ');
  std::string head = type + " " + EscapeForTerminal(message.getErrorCode());
  const char* start = colour ? ColourOf(message.getType()) : nullptr;
  // The colour codes go on after the escaping, which is meant to neutralise just such sequences in
  // the entry's own text. The reset comes before the message, so only type and code are coloured.
  if (start) head = start + head + "\x1b[0m";
  std::string line = timestamp.str() + " " + head;
  if (message.hasErrorMessage()) {
    line += " " + EscapeForTerminal(message.getErrorMessage());
  }
  if (message.hasErrorMri()) line += " (" + EscapeForTerminal(message.getErrorMri()) + ")";
  if (message.hasJobAttributes()) line += " job: " + JobPart(message.getJobAttributes());
  return line;
}

}  // namespace

std::optional<OutputMode> OutputModeFromName(std::string_view name) {
  if (name == "short") return OutputMode::Short;
  if (name == "record") return OutputMode::Record;
  if (name == "json") return OutputMode::Json;
  return std::nullopt;
}

std::string ShortTypeName(zv::LogType type) {
  // The range check guards the table, since a type may hold a number without a name. Cutting the
  // prefix relies on every name starting with it.
  if (type >= 0 && type < kLogTypeNameCount) {
    return std::string(std::string_view(LogTypeNames()[type]).substr(kPrefix.size()));
  }
  return std::to_string(static_cast<int>(type));
}

std::string FormatEntry(const zv::LogMessage& message, OutputMode mode, bool colour) {
  std::string line;
  AppendEntry(line, message, mode, colour);
  return line;
}

void AppendEntry(std::string& out, const zv::LogMessage& message, OutputMode mode, bool colour) {
  switch (mode) {
    case OutputMode::Record:
      // The whole text is escaped at once, so a line break within a field cannot split the entry.
      out += EscapeForTerminal(message.toString());
      return;
    case OutputMode::Json:
      AppendJsonLine(out, message);
      return;
    case OutputMode::Short:
      break;
  }
  out += ShortLine(message, colour);
}

}  // namespace vyr::tools
