#include "entryformat.h"

#include <sstream>

#include "logjson.h"
#include "vyr/diagnostics/sink.h"

namespace vyr::tools {

namespace zv = vyr::iface::zorvane;

namespace {

constexpr std::string_view kPrefix = "LOGTYPE_";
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
      return nullptr;
  }
}

// The length of the UTF-8 sequence at `text[i]`, or 0 when the bytes there are not UTF-8
// (a stray or overlong byte, a surrogate, a sequence cut short).
std::size_t Utf8Length(std::string_view text, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[i + k]); };
  const unsigned char lead = byte(0);
  const std::size_t n = lead >= 0xC2 && lead <= 0xDF   ? 2
                        : lead >= 0xE0 && lead <= 0xEF ? 3
                        : lead >= 0xF0 && lead <= 0xF4 ? 4
                                                       : 0;
  if (n == 0 || i + n > text.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    if ((byte(k) & 0xC0) != 0x80) return 0;
  }
  if ((lead == 0xE0 && byte(1) < 0xA0) || (lead == 0xED && byte(1) >= 0xA0) ||
      (lead == 0xF0 && byte(1) < 0x90) || (lead == 0xF4 && byte(1) >= 0x90)) {
    return 0;
  }
  return n;
}

}  // namespace

std::string EscapeForTerminal(const std::string& text) {
  static constexpr char kHex[] = "0123456789abcdef";
  const std::string line = vyr::diagnostics::EscapeForLine(text);
  std::string out;
  out.reserve(line.size());
  const auto escape = [&](unsigned char byte) {
    out += "\\x";
    out += kHex[byte >> 4];
    out += kHex[byte & 0xf];
  };
  for (std::size_t i = 0; i < line.size();) {
    const auto lead = static_cast<unsigned char>(line[i]);
    if (lead < 0x80) {
      out += line[i++];
      continue;
    }
    const std::size_t n = Utf8Length(line, i);
    // U+0080 to U+009F, the C1 controls: some terminals obey U+009B as they obey ESC [.
    const bool c1 = n == 2 && lead == 0xC2 && static_cast<unsigned char>(line[i + 1]) < 0xA0;
    if (n > 0 && !c1) {
      out.append(line, i, n);
      i += n;
    } else if (c1) {
      escape(lead);
      escape(static_cast<unsigned char>(line[i + 1]));
      i += 2;
    } else {
      escape(lead);
      ++i;
    }
  }
  return out;
}

namespace {

// A text of the short form: escaped, and quoted when it holds a blank, so that the fields stay
// apart.
std::string Shown(const std::string& text) {
  const std::string escaped = EscapeForTerminal(text);
  if (escaped.find_first_of(" \"") == std::string::npos) return escaped;
  std::string quoted = "\"";
  for (const char c : escaped) {
    if (c == '"') quoted += '\\';
    quoted += c;
  }
  return quoted + "\"";
}

// The job attributes that differ from their defaults (0, false, empty), in the record's order.
std::string JobPart(const zv::JobAttributes& attributes) {
  std::string part;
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
  return part.empty() ? "(all defaults)" : part;
}

std::string ShortLine(const zv::LogMessage& message, bool colour) {
  std::ostringstream timestamp;
  timestamp << message.getTimestamp();
  std::string type = ShortTypeName(message.getType());
  if (type.size() < kTypeWidth) type.resize(kTypeWidth, ' ');
  std::string head = type + " " + EscapeForTerminal(message.getErrorCode());
  const char* start = colour ? ColourOf(message.getType()) : nullptr;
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
  if (type >= 0 && type < kLogTypeNameCount) {
    return std::string(std::string_view(LogTypeNames()[type]).substr(kPrefix.size()));
  }
  return std::to_string(static_cast<int>(type));
}

std::string FormatEntry(const zv::LogMessage& message, OutputMode mode, bool colour) {
  switch (mode) {
    case OutputMode::Record:
      return EscapeForTerminal(message.toString());
    case OutputMode::Json:
      return ToJsonLine(message);
    case OutputMode::Short:
      break;
  }
  return ShortLine(message, colour);
}

}  // namespace vyr::tools
