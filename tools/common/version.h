// What --version of the tools prints: the program's version, the version of the binding it was
// built with (from the binding's version.h) and the binding's protocol checksum (the build
// supplies the program's version and the checksum).
//
// Stateless; any thread.
#pragma once

#include <string>

#include "vyr/iface/zorvane/version.h"

namespace vyr::tools {

// "zorvane-monitor 3.1.0\nlibrary vyr::zorvane 3.1.0\nprotocol 7C3A...\n"
inline std::string VersionText(const std::string& program) {
  return program + " " + VYR_TOOLS_VERSION + "\nlibrary vyr::zorvane " +
         VYR_ZORVANE_VERSION_STRING + "\nprotocol " + VYR_ZORVANE_PROTOCOL + "\n";
}

}  // namespace vyr::tools
