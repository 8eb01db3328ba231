// Where service sockets live: the runtime directory and the mapping of a service name to a
// socket path in it.
//
// A service name must be a plain name (servicename.h); anything else is refused and never
// turned into a path. The directory
// is made with mode 0700 when missing and refused when it is not a directory, is another user's,
// or group or others may write into it.
//
// Threading: stateless; any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "servicename.h"

namespace vyr::proglibs::ipc2 {

// Why a name or directory was refused, for the caller's report; empty when accepted.
struct PathResult {
  std::string path;   // the socket path when accepted
  std::string error;  // what was wrong, when refused
};

// The runtime directory from the settings (made when missing), checked.
PathResult RuntimeDirectory();

// The socket path of `serviceName` in the runtime directory, or the reason there is none.
PathResult SocketPathOf(const std::string& serviceName);

}  // namespace vyr::proglibs::ipc2
