// Why zorvane-monitor could not reach the service, in one line: no service in the socket
// directory, the directory refused (and why), the service refused us, or another reason the
// runtime gave. The kind and the reason come from IZorvane::ConnectWithReason.
//
// Stateless; any thread.
#pragma once

#include <string>

#include "vyr/iface/zorvane/connectresult.h"

namespace vyr::tools {

// `dir` names the socket directory when `result` names no socket path (the runtime looked in
// the folder of its path otherwise). The line has no program name and no line end.
std::string DescribeConnectFailure(const std::string& dir,
                                   const vyr::iface::zorvane::ConnectResult& result);

}  // namespace vyr::tools
