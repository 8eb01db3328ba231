#include "connectfailure.h"

namespace vyr::tools {

std::string DescribeConnectFailure(const std::string& dir,
                                   const vyr::iface::zorvane::ConnectResult& result) {
  using vyr::iface::zorvane::ConnectFailure;
  switch (result.failure) {
    case ConnectFailure::None:  // no reason known (connecting threw)
    case ConnectFailure::NoService:
      return "no Zorvane service is running (socket directory " + dir + ")";
    case ConnectFailure::DirectoryRefused:
      return "the socket directory is refused: " + result.reason;
    case ConnectFailure::Refused:
      return "the Zorvane service in " + dir + " refused the connection (" + result.reason + ")";
    default:
      return "cannot connect to the Zorvane service in " + dir + ": " + result.reason;
  }
}

}  // namespace vyr::tools
