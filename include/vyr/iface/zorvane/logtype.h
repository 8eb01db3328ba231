// LogType: which kind of log entry a LogMessage is.
//
// Six named values; a LogType may hold any other 32-bit value too (the wire form accepts every
// value), and each such value prints as "unknown LogType". Conversions keep no state; any thread.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <sstream>
#include <string>

#include "vyr/iface/zorvane/export.h"

namespace vyr::iface::zorvane {

enum LogType : std::int32_t {
  LOGTYPE_WAR = 0,
  LOGTYPE_ORE = 1,
  LOGTYPE_MRE = 2,
  LOGTYPE_PE = 3,
  LOGTYPE_MORPE = 4,
  LOGTYPE_EVENT = 5,
};

// Writes the value's name, or "unknown LogType", as one formatted insertion.
VYR_ZORVANE_API std::ostream& operator<<(std::ostream& stream, const LogType& value);

// Converts the whole text that the string stream holds, whatever was read of it already; the
// stream's position and state stay as they were. A text that names no value is reported and
// gives LOGTYPE_WAR.
VYR_ZORVANE_API std::istream& operator>>(std::istringstream& stream, LogType& value);

}  // namespace vyr::iface::zorvane
