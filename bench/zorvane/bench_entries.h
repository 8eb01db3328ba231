// The entry that the benchmarks carry: one with every optional part.
#pragma once

#include "vyr/iface/zorvane/logmessage.h"

namespace vyr::bench {

inline vyr::iface::zorvane::LogMessage FullEntry() {
  using namespace vyr::iface::zorvane;
  JobAttributes job(210, 297, 80, "A4 plain", true, "tray/2", "top-left", "z-fold", "2-hole",
                    "plain", "white", 2, 1, false, true, "long-edge");
  return LogMessage(vyr::iface::datetime::DateTime::FromParts(2026, 12, 23, 10, 32, 45, 123456),
                    LOGTYPE_MRE, "E-4711", std::string("mri://printer/7"),
                    std::string("paper jam in tray 2"), job);
}

}  // namespace vyr::bench
