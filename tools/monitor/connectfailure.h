// Why zorvane-monitor could not reach the service, in one line: no service in the socket
// directory, the directory refused (and why), the service refused us, or another reason the
// runtime gave.
//
// The runtime says why in its reports while connecting ("Cannot connect to service "ZORVANE" at
// PATH: REASON"); this turns them into the monitor's own words, and shows any report it does
// not know as it is.
//
// Stateless; any thread.
#pragma once

#include <string>
#include <vector>

namespace vyr::tools {

// `dir` names the socket directory when the reports do not (their socket path does); `reports` are the texts the runtime reported while
// connecting. The line has no program name and no line end.
std::string DescribeConnectFailure(const std::string& dir, const std::vector<std::string>& reports);

}  // namespace vyr::tools
