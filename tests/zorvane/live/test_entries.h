// The log entries that the end-to-end test service hands out, known to both ends.
#pragma once

#include <string>

#include "vyr/iface/zorvane/logmessage.h"

namespace vyr::testing {

inline vyr::iface::zorvane::LogMessage FullEntry() {
  using namespace vyr::iface::zorvane;
  // The explicit length 9 counts "feed", the zero byte and "edge" (4 + 1 + 4). Built from the
  // literal alone, the string would stop at the zero byte and hold just "feed".
  JobAttributes job(210, 297, 80, "A4 plain", true, "tray/2", "top-left", "z-fold", "2-hole",
                    "plain", "white", 2, 1, false, true, std::string("feed\0edge", 9));
  return LogMessage(vyr::iface::datetime::DateTime::FromParts(2026, 12, 23, 10, 32, 45, 123456),
                    LOGTYPE_MRE, "E-4711", std::string("mri://printer/7"),
                    std::string("paper jam in tray 2"), job);
}

inline vyr::iface::zorvane::LogMessage BareEntry() {
  using namespace vyr::iface::zorvane;
  // The error code is an empty string, while the three arguments after it are absent values.
  return LogMessage(vyr::iface::datetime::DateTime::FromParts(2026, 1, 2, 3, 4, 5, 6),
                    LOGTYPE_PE, "", std::nullopt, std::nullopt, std::nullopt);
}

inline vyr::iface::zorvane::LogMessage SignalEntry() {
  using namespace vyr::iface::zorvane;
  // Here an empty string stands between two absent values, so present-but-empty and absent must
  // stay distinct.
  return LogMessage(vyr::iface::datetime::DateTime::FromParts(2026, 6, 1), LOGTYPE_EVENT,
                    "signal", std::nullopt, std::string(""), std::nullopt);
}

}  // namespace vyr::testing
