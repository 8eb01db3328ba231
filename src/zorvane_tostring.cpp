// LogType's text forms and the ToString family.
//
// Every stream made here is imbued with the classic locale, so that a program's global locale
// (digit grouping, another decimal point) never changes a text form.
#include <locale>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>

#include "vyr/diagnostics/diagnostics.h"
#include "vyr/iface/zorvane/jobattributes.h"
#include "vyr/iface/zorvane/logmessage.h"
#include "vyr/iface/zorvane/logtype.h"
#include "vyr/iface/zorvane/tostring.h"

namespace vyr::iface::zorvane {

namespace {

// The names of the values 0 to 5, in the order of their values.
constexpr std::string_view kLogTypeNames[] = {
    "LOGTYPE_WAR", "LOGTYPE_ORE", "LOGTYPE_MRE", "LOGTYPE_PE", "LOGTYPE_MORPE", "LOGTYPE_EVENT",
};
constexpr std::string_view kUnknownLogType = "unknown LogType";

std::string_view LogTypeText(LogType value) {
  const auto number = static_cast<std::int32_t>(value);
  if (number < 0 || number >= static_cast<std::int32_t>(std::size(kLogTypeNames))) {
    return kUnknownLogType;
  }
  return kLogTypeNames[number];
}

// A fresh stream with default settings in the classic locale, holding `value` as inserted.
template <class T>
std::string Insert(const T& value) {
  std::ostringstream stream;
  stream.imbue(std::locale::classic());
  stream << value;
  return std::move(stream).str();
}

}  // namespace

std::ostream& operator<<(std::ostream& stream, const LogType& value) {
  // One formatted insertion: a width pads the whole name and is reset afterwards.
  return stream << LogTypeText(value);
}

std::istream& operator>>(std::istringstream& stream, LogType& value) {
  // The whole text of the buffer, whatever was read of it; position and state stay untouched.
  value = FromString<LogType>(stream.str());
  return stream;
}

template <>
LogType FromString<LogType>(const std::string& text) {
  for (std::size_t i = 0; i < std::size(kLogTypeNames); ++i) {
    if (text == kLogTypeNames[i]) return static_cast<LogType>(i);
  }
  qor_handle report = qor_sds_fatal(1, 11504, "Value is not a LogType: %s", text.c_str());
  qor_sds_log(__FILE__, __LINE__, "vyr::iface::zorvane::FromString", "ZORVANE", report);
  return LOGTYPE_WAR;
}

template <>
std::string ToString<unsigned char>(const unsigned char& value) {
  // Character insertion: the byte itself becomes the one character of the text.
  return Insert(value);
}

template <>
std::string ToString<int>(const int& value) {
  return Insert(value);
}

template <>
std::string ToString<long long>(const long long& value) {
  return Insert(value);
}

template <>
std::string ToString<double>(const double& value) {
  return Insert(value);
}

template <>
std::string ToString<bool>(const bool& value) {
  return Insert(value);
}

template <>
std::string ToString<std::string>(const std::string& value) {
  return Insert(value);
}

template <>
std::string ToString<std::shared_ptr<IZorvane>>(const std::shared_ptr<IZorvane>& value) {
  return Insert(static_cast<const void*>(value.get()));
}

template <>
std::string ToString<std::shared_ptr<IMonitorClient>>(
    const std::shared_ptr<IMonitorClient>& value) {
  return Insert(static_cast<const void*>(value.get()));
}

template <>
std::string ToString<std::shared_ptr<InterfaceBrokers>>(
    const std::shared_ptr<InterfaceBrokers>& value) {
  return Insert(static_cast<const void*>(value.get()));
}

template <>
std::string ToString<JobAttributes>(const JobAttributes& value) {
  return Insert(value);
}

template <>
std::string ToString<LogMessage>(const LogMessage& value) {
  return Insert(value);
}

template <>
std::string ToString<LogType>(const LogType& value) {
  return Insert(value);
}

}  // namespace vyr::iface::zorvane
