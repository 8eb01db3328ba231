// The text conversions of the library: ToString for the basic types, the records, LogType and
// shared references (the address they hold), and FromString for LogType.
//
// Every ToString makes a fresh stream in the classic locale, so a program's global locale never
// changes a text form. Stateless; any thread.
#pragma once

#include <memory>
#include <string>

#include "vyr/iface/zorvane/export.h"
#include "vyr/iface/zorvane/jobattributes.h"
#include "vyr/iface/zorvane/logmessage.h"
#include "vyr/iface/zorvane/logtype.h"

namespace vyr::iface::zorvane {

class IZorvane;
class IMonitorClient;
struct InterfaceBrokers;

template <class T>
std::string ToString(const T& value);

template <> VYR_ZORVANE_API std::string ToString<unsigned char>(const unsigned char& value);
template <> VYR_ZORVANE_API std::string ToString<int>(const int& value);
template <> VYR_ZORVANE_API std::string ToString<long long>(const long long& value);
template <> VYR_ZORVANE_API std::string ToString<double>(const double& value);
template <> VYR_ZORVANE_API std::string ToString<bool>(const bool& value);
template <> VYR_ZORVANE_API std::string ToString<std::string>(const std::string& value);
template <>
VYR_ZORVANE_API std::string ToString<std::shared_ptr<IZorvane>>(
    const std::shared_ptr<IZorvane>& value);
template <>
VYR_ZORVANE_API std::string ToString<std::shared_ptr<IMonitorClient>>(
    const std::shared_ptr<IMonitorClient>& value);
template <>
VYR_ZORVANE_API std::string ToString<std::shared_ptr<InterfaceBrokers>>(
    const std::shared_ptr<InterfaceBrokers>& value);
template <> VYR_ZORVANE_API std::string ToString<JobAttributes>(const JobAttributes& value);
template <> VYR_ZORVANE_API std::string ToString<LogMessage>(const LogMessage& value);
template <> VYR_ZORVANE_API std::string ToString<LogType>(const LogType& value);

template <class T>
T FromString(const std::string& text);

// The LogType whose name is exactly `text` (no trimming, case matters). Any other text is
// reported ("Value is not a LogType: %s") and gives LOGTYPE_WAR.
template <> VYR_ZORVANE_API LogType FromString<LogType>(const std::string& text);

}  // namespace vyr::iface::zorvane
