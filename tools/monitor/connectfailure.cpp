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

}  // namespace

std::string DescribeConnectFailure(const std::string& dir,
                                   const std::vector<std::string>& reports) {
  const std::string noService = "no Zorvane service is running (socket directory " + dir + ")";
  if (reports.empty()) return noService;
  const std::string& report = reports.front();
  const bool hasPath = !Has(report, " at (no path): ");
  const std::string reason = ReasonOf(report);
  if (Has(reason, "no service is published there")) return noService;
  if (!hasPath) {
    // No socket path could be made: the directory itself was refused.
    return "the socket directory is refused: " + reason;
  }
  if (Has(reason, "the service refused this user")) {
    return "the Zorvane service in " + dir + " refused the connection (" + reason + ")";
  }
  return "cannot connect to the Zorvane service in " + dir + ": " + reason;
}

}  // namespace vyr::tools
