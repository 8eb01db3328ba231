#include "logjson.h"

#include <array>
#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <sstream>
#include <vector>

#include "vyr/iface/datetime/datetime.h"

namespace vyr::tools {
namespace {

namespace zv = vyr::iface::zorvane;
using vyr::iface::datetime::DateTime;

constexpr const char* kTypeNames[kLogTypeNameCount] = {
    "LOGTYPE_WAR", "LOGTYPE_ORE", "LOGTYPE_MRE", "LOGTYPE_PE", "LOGTYPE_MORPE", "LOGTYPE_EVENT"};

// One field of JobAttributes: its name and its accessors, in the record's order.
struct AttributeField {
  enum class Kind { Int, Bool, Text };
  const char* name;
  Kind kind;
  std::int32_t (zv::JobAttributes::*getInt)() const = nullptr;
  void (zv::JobAttributes::*setInt)(std::int32_t) = nullptr;
  bool (zv::JobAttributes::*getBool)() const = nullptr;
  void (zv::JobAttributes::*setBool)(bool) = nullptr;
  std::string (zv::JobAttributes::*getText)() const = nullptr;
  void (zv::JobAttributes::*setText)(std::string) = nullptr;
};

constexpr AttributeField IntField(const char* name, std::int32_t (zv::JobAttributes::*get)() const,
                                  void (zv::JobAttributes::*set)(std::int32_t)) {
  AttributeField f{name, AttributeField::Kind::Int};
  f.getInt = get;
  f.setInt = set;
  return f;
}
constexpr AttributeField BoolField(const char* name, bool (zv::JobAttributes::*get)() const,
                                   void (zv::JobAttributes::*set)(bool)) {
  AttributeField f{name, AttributeField::Kind::Bool};
  f.getBool = get;
  f.setBool = set;
  return f;
}
constexpr AttributeField TextField(const char* name, std::string (zv::JobAttributes::*get)() const,
                                   void (zv::JobAttributes::*set)(std::string)) {
  AttributeField f{name, AttributeField::Kind::Text};
  f.getText = get;
  f.setText = set;
  return f;
}

using JA = zv::JobAttributes;
// Constant and trivially destructible: a delivery that runs on a runtime thread while the
// program ends may still use it.
constexpr std::array<AttributeField, 16> kAttributeFields = {
    IntField("media_width", &JA::getMediaWidth, &JA::setMediaWidth),
    IntField("media_height", &JA::getMediaHeight, &JA::setMediaHeight),
    IntField("media_weight", &JA::getMediaWeight, &JA::setMediaWeight),
    TextField("media_name", &JA::getMediaName, &JA::setMediaName),
    BoolField("is_duplex", &JA::getIsDuplex, &JA::setIsDuplex),
    TextField("output_mri", &JA::getOutputMri, &JA::setOutputMri),
    TextField("staple", &JA::getStaple, &JA::setStaple),
    TextField("fold", &JA::getFold, &JA::setFold),
    TextField("punch", &JA::getPunch, &JA::setPunch),
    TextField("media_type", &JA::getMediaType, &JA::setMediaType),
    TextField("media_color", &JA::getMediaColor, &JA::setMediaColor),
    IntField("media_punch_count", &JA::getMediaPunchCount, &JA::setMediaPunchCount),
    IntField("media_cyclicity", &JA::getMediaCyclicity, &JA::setMediaCyclicity),
    BoolField("is_tab_inclusive_media", &JA::getIsTabInclusiveMedia, &JA::setIsTabInclusiveMedia),
    BoolField("is_insert_media", &JA::getIsInsertMedia, &JA::setIsInsertMedia),
    TextField("media_feed_direction", &JA::getMediaFeedDirection, &JA::setMediaFeedDirection),
};

constexpr const std::array<AttributeField, 16>& AttributeFields() { return kAttributeFields; }

[[noreturn]] void Fail(const std::string& field, const std::string& reason) {
  throw JsonFormatError(field + ": " + reason);
}

std::string Got(const Json& value) { return std::string("got ") + value.type_name(); }

std::int32_t ReadInt(const Json& value, const std::string& field) {
  if (!value.is_number_integer()) Fail(field, "expected an integer, " + Got(value));
  if (value.is_number_unsigned()) {
    if (value.get<std::uint64_t>() >
        static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
      Fail(field, "integer " + value.dump() + " is outside the 32-bit range");
    }
    return static_cast<std::int32_t>(value.get<std::uint64_t>());
  }
  const auto n = value.get<std::int64_t>();
  if (n < std::numeric_limits<std::int32_t>::min() ||
      n > std::numeric_limits<std::int32_t>::max()) {
    Fail(field, "integer " + value.dump() + " is outside the 32-bit range");
  }
  return static_cast<std::int32_t>(n);
}

bool ReadBool(const Json& value, const std::string& field) {
  if (!value.is_boolean()) Fail(field, "expected true or false, " + Got(value));
  return value.get<bool>();
}

std::string ReadText(const Json& value, const std::string& field) {
  if (!value.is_string()) Fail(field, "expected a text, " + Got(value));
  return value.get<std::string>();
}

// The optional text of `field`: absent when left out or null.
std::optional<std::string> ReadOptionalText(const Json& object, const char* field) {
  const auto it = object.find(field);
  if (it == object.end() || it->is_null()) return std::nullopt;
  return ReadText(*it, field);
}

const Json& Required(const Json& object, const char* field) {
  const auto it = object.find(field);
  if (it == object.end()) Fail(field, "missing");
  return *it;
}

zv::LogType ReadType(const Json& value) {
  if (value.is_string()) return LogTypeFromName(value.get<std::string>());
  // A value without a name travels as its number, the form ToJson writes for it.
  if (value.is_number_integer()) return static_cast<zv::LogType>(ReadInt(value, "type"));
  Fail("type", "expected a log type name, " + Got(value));
}

DateTime ReadTimestamp(const Json& value) {
  const auto text = ReadText(value, "timestamp");
  const auto parsed = DateTime::Parse(text);
  if (!parsed) {
    Fail("timestamp",
         "\"" + text + "\" is not an ISO-8601 UTC time such as " + "2026-12-23T10:32:45.123456Z");
  }
  return *parsed;
}

}  // namespace

const char* const* LogTypeNames() { return kTypeNames; }

zv::LogType LogTypeFromName(std::string_view name) {
  for (int i = 0; i < kLogTypeNameCount; ++i) {
    if (name == kTypeNames[i]) return static_cast<zv::LogType>(i);
  }
  std::string expected;
  for (int i = 0; i < kLogTypeNameCount; ++i) {
    expected += (i ? ", " : "") + std::string(kTypeNames[i]);
  }
  Fail("type",
       "unknown log type name \"" + std::string(name) + "\" (expected one of " + expected + ")");
}

Json ToJson(const zv::JobAttributes& attributes) {
  Json json = Json::object();
  for (const auto& f : AttributeFields()) {
    switch (f.kind) {
      case AttributeField::Kind::Int:
        json[f.name] = (attributes.*f.getInt)();
        break;
      case AttributeField::Kind::Bool:
        json[f.name] = (attributes.*f.getBool)();
        break;
      case AttributeField::Kind::Text:
        json[f.name] = (attributes.*f.getText)();
        break;
    }
  }
  return json;
}

Json ToJson(const zv::LogMessage& message) {
  Json json = Json::object();
  std::ostringstream timestamp;
  timestamp << message.getTimestamp();
  json["timestamp"] = timestamp.str();
  const auto type = message.getType();
  if (type >= 0 && type < kLogTypeNameCount) {
    json["type"] = kTypeNames[type];
  } else {
    json["type"] = static_cast<std::int32_t>(type);
  }
  json["error_code"] = message.getErrorCode();
  if (message.hasErrorMri()) json["error_mri"] = message.getErrorMri();
  if (message.hasErrorMessage()) json["error_message"] = message.getErrorMessage();
  if (message.hasJobAttributes()) json["job_attributes"] = ToJson(message.getJobAttributes());
  return json;
}

zv::JobAttributes JobAttributesFromJson(const Json& json) {
  if (!json.is_object()) Fail("job_attributes", "expected an object, " + Got(json));
  zv::JobAttributes attributes;
  for (auto it = json.begin(); it != json.end(); ++it) {
    const AttributeField* field = nullptr;
    for (const auto& f : AttributeFields()) {
      if (it.key() == f.name) field = &f;
    }
    if (!field) Fail("job_attributes", "unknown field \"" + it.key() + "\"");
    const std::string name = "job_attributes." + it.key();
    switch (field->kind) {
      case AttributeField::Kind::Int:
        (attributes.*field->setInt)(ReadInt(it.value(), name));
        break;
      case AttributeField::Kind::Bool:
        (attributes.*field->setBool)(ReadBool(it.value(), name));
        break;
      case AttributeField::Kind::Text:
        (attributes.*field->setText)(ReadText(it.value(), name));
        break;
    }
  }
  return attributes;
}

zv::LogMessage LogMessageFromJson(const Json& json) {
  if (!json.is_object()) throw JsonFormatError("expected a JSON object, " + Got(json));
  static const char* const known[] = {"timestamp", "type",          "error_code",
                                      "error_mri", "error_message", "job_attributes"};
  for (auto it = json.begin(); it != json.end(); ++it) {
    bool isKnown = false;
    for (const char* k : known) isKnown = isKnown || it.key() == k;
    if (!isKnown) throw JsonFormatError("unknown field \"" + it.key() + "\"");
  }
  zv::LogMessage message;
  message.setTimestamp(ReadTimestamp(Required(json, "timestamp")));
  message.setType(ReadType(Required(json, "type")));
  message.setErrorCode(ReadText(Required(json, "error_code"), "error_code"));
  if (auto mri = ReadOptionalText(json, "error_mri")) message.setErrorMri(std::move(*mri));
  if (auto text = ReadOptionalText(json, "error_message"))
    message.setErrorMessage(std::move(*text));
  const auto attributes = json.find("job_attributes");
  if (attributes != json.end() && !attributes->is_null()) {
    message.setJobAttributes(JobAttributesFromJson(*attributes));
  }
  return message;
}

namespace {

// The JSON library's own text of `value` (a string, an integer...), in the form of ToJsonLine:
// bytes that are not UTF-8 cannot be JSON text; they become U+FFFD rather than an exception.
void AppendDumped(std::string& out, const Json& value) {
  out += value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// `text` as a JSON string, the library's bytes exactly: `"`, `\` and the controls below 0x20
// escaped as it escapes them, the rest as it is. A text with a byte of 0x7f or above is left to
// the library, which decides what is UTF-8 and what becomes U+FFFD.
void AppendString(std::string& out, std::string_view text) {
  for (const char c : text) {
    if (static_cast<unsigned char>(c) >= 0x7f) {
      AppendDumped(out, Json(text));
      return;
    }
  }
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  std::size_t plain = 0;  // the start of the bytes not yet copied
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.data() + plain, i - plain);
    plain = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xf];
    }
  }
  out.append(text.data() + plain, text.size() - plain);
  out += '"';
}

void AppendInt(std::string& out, std::int64_t value) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, static_cast<std::size_t>(end - digits));
}

// The text form of `at`, as DateTime writes it. The calendar part is the same for a whole second:
// each thread keeps the last second's text (trivially destructible: a delivery may still format
// on a runtime thread while the program ends) and adds the microseconds.
void AppendTimestamp(std::string& out, DateTime at) {
  constexpr std::int64_t kPerSecond = 1000000;
  struct Second {
    bool known = false;
    std::int64_t second = 0;
    std::size_t length = 0;  // of the text up to the fraction's digits
    char text[40] = {};
  };
  thread_local Second last;
  const std::int64_t micros = at.Microseconds();
  std::int64_t fraction = micros % kPerSecond;
  std::int64_t second = micros / kPerSecond;
  if (fraction < 0) {
    fraction += kPerSecond;
    --second;
  }
  if (!last.known || last.second != second) {
    std::ostringstream text;
    text << at;
    const std::string full = text.str();  // ...:SS.ffffffZ
    const std::size_t length = full.size() - 7;
    if (length > sizeof last.text) {
      out += full;  // no year is that long; should one be, it is written whole
      return;
    }
    full.copy(last.text, length);
    last.length = length;
    last.second = second;
    last.known = true;
  }
  out.append(last.text, last.length);
  char digits[7] = {'0', '0', '0', '0', '0', '0', 'Z'};
  for (int i = 5; i >= 0; --i, fraction /= 10) digits[i] = static_cast<char>('0' + fraction % 10);
  out.append(digits, sizeof digits);
}

}  // namespace

void AppendJsonLine(std::string& out, const zv::LogMessage& message) {
  // The bytes that ToJson(message).dump() writes, without building the JSON value: the fields
  // in the same order, no blanks.
  out += "{\"timestamp\":\"";
  AppendTimestamp(out, message.getTimestamp());
  out += "\",\"type\":";
  const auto type = message.getType();
  if (type >= 0 && type < kLogTypeNameCount) {
    out += '"';
    out += kTypeNames[type];
    out += '"';
  } else {
    AppendInt(out, static_cast<std::int32_t>(type));
  }
  out += ",\"error_code\":";
  AppendString(out, message.getErrorCode());
  if (message.hasErrorMri()) {
    out += ",\"error_mri\":";
    AppendString(out, message.getErrorMri());
  }
  if (message.hasErrorMessage()) {
    out += ",\"error_message\":";
    AppendString(out, message.getErrorMessage());
  }
  if (message.hasJobAttributes()) {
    const auto attributes = message.getJobAttributes();
    out += ",\"job_attributes\":{";
    bool first = true;
    for (const auto& f : AttributeFields()) {
      if (!first) out += ',';
      first = false;
      out += '"';
      out += f.name;
      out += "\":";
      switch (f.kind) {
        case AttributeField::Kind::Int:
          AppendInt(out, (attributes.*f.getInt)());
          break;
        case AttributeField::Kind::Bool:
          out += (attributes.*f.getBool)() ? "true" : "false";
          break;
        case AttributeField::Kind::Text:
          AppendString(out, (attributes.*f.getText)());
          break;
      }
    }
    out += '}';
  }
  out += '}';
}

std::string ToJsonLine(const zv::LogMessage& message) {
  std::string line;
  line.reserve(256);
  AppendJsonLine(line, message);
  return line;
}

namespace {
// The JSON library's text without its own tag, "[json.exception.parse_error.101] ".
std::string ReasonOf(const Json::exception& e) {
  std::string reason = e.what();
  const auto tagEnd = reason.find("] ");
  if (reason.rfind("[json.exception.", 0) == 0 && tagEnd != std::string::npos) {
    reason.erase(0, tagEnd + 2);
  }
  return reason;
}
}  // namespace

zv::LogMessage ParseJsonLine(std::string_view line) {
  Json json;
  try {
    json = Json::parse(line.begin(), line.end());
  } catch (const Json::exception& e) {
    // Not only syntax errors: a number beyond a double ("1e326") is refused while parsing too.
    throw JsonFormatError("not JSON: " + ReasonOf(e));
  }
  try {
    return LogMessageFromJson(json);
  } catch (const Json::exception& e) {
    // The checks above leave the library nothing to refuse; should one be missed, the line is
    // still only a bad line.
    throw JsonFormatError(ReasonOf(e));
  }
}

}  // namespace vyr::tools
