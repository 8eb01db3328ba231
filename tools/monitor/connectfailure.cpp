#include "connectfailure.h"

#include <string_view>

namespace vyr::tools {
namespace {

bool Has(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// The reason of "Cannot connect to service "X" at PATH: REASON"; the whole text otherwise.
std::string ReasonOf(const std::string& report) {
  const auto at = report.find("\" at ");
  if (report.rfind("Cannot connect to service ", 0) == 0 && at != std::string::npos) {
    const auto colon = report.find(": ", at);
    if (colon != std::string::npos) return report.substr(colon + 2);
  }
  return report;
}

// The folder of the socket path in "Cannot connect to service "X" at PATH: REASON", or empty.
std::string DirectoryOf(const std::string& report) {
  const auto at = report.find("\" at ");
  if (report.rfind("Cannot connect to service ", 0) != 0 || at == std::string::npos) return "";
  const auto colon = report.find(": ", at);
  const std::string path = report.substr(at + 5, colon == std::string::npos ? std::string::npos
                                                                            : colon - at - 5);
  const auto slash = path.rfind('/');
  if (path.empty() || path[0] != '/' || slash == std::string::npos) return "";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

std::string DescribeConnectFailure(const std::string& given,
                                   const std::vector<std::string>& reports) {
  // The directory the runtime looked in, as its report names it, before the one we were given
  // (which may only say "the runtime's default").
  const std::string looked = reports.empty() ? "" : DirectoryOf(reports.front());
  const std::string& dir = looked.empty() ? given : looked;
  const std::string noService = "no Zorvane service is running (socket directory " + dir + ")";
  if (reports.empty()) return noService;
  const std::string& report = reports.front();
  const bool hasPath = !Has(report, " at (no path): ");
  const std::string reason = ReasonOf(report);
  if (Has(reason, "no service is published there")) return noService;
  if (!hasPath) {
    // No socket path could be made: the settings file or the directory itself was refused.
    if (reason.rfind("settings file ", 0) == 0) return "cannot use the " + reason;
    return "the socket directory is refused: " + reason;
  }
  if (Has(reason, "the service refused this user")) {
    return "the Zorvane service in " + dir + " refused the connection (" + reason + ")";
  }
  return "cannot connect to the Zorvane service in " + dir + ": " + reason;
}

}  // namespace vyr::tools
