#include "connectfailure.h"

namespace vyr::tools {
namespace {

// The folder of the socket path `where`; empty when it is none (no path could be made, or a
// pipe's name).
std::string FolderOf(const std::string& where) {
  const auto slash = where.rfind('/');
  if (where.empty() || where[0] != '/' || slash == std::string::npos) return "";
  return slash == 0 ? "/" : where.substr(0, slash);
}

}  // namespace

std::string DescribeConnectFailure(const std::string& given,
                                   const vyr::iface::zorvane::ConnectResult& result) {
  using vyr::iface::zorvane::ConnectFailure;
  // The directory the runtime looked in, before the one we were given (which may only say
  // "the runtime's default").
  const std::string looked = FolderOf(result.where);
  const std::string& dir = looked.empty() ? given : looked;
  switch (result.failure) {
    case ConnectFailure::None:  // no reason known (connecting threw)
    case ConnectFailure::NoService:
      return "no Zorvane service is running (socket directory " + dir + ")";
    case ConnectFailure::DirectoryRefused:
      // No socket path could be made: the settings file or the directory itself was refused.
      if (result.reason.rfind("settings file ", 0) == 0) return "cannot use the " + result.reason;
      return "the socket directory is refused: " + result.reason;
    case ConnectFailure::Refused:
      return "the Zorvane service in " + dir + " refused the connection (" + result.reason + ")";
    default:
      return "cannot connect to the Zorvane service in " + dir + ": " + result.reason;
  }
}

}  // namespace vyr::tools
