#include "log.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "vyr/diagnostics/sink.h"

namespace vyr::tools::forward {
namespace {

std::mutex logMutex;
std::atomic<bool> quietReports{false};

const char* Name(Level level) {
  switch (level) {
    case Level::Info: return "info";
    case Level::Warning: return "warning";
    case Level::Error: return "error";
  }
  return "?";
}

}  // namespace

void Log(Level level, const std::string& text) {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(
                          now.time_since_epoch()).count() % 1000;
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &utc);
  const std::string line = vyr::diagnostics::EscapeForLine(text);
  std::lock_guard lock(logMutex);
  std::fprintf(stderr, "%s.%03dZ zorvane-forward %s: %s\n", stamp, static_cast<int>(millis),
               Name(level), line.c_str());
  std::fflush(stderr);
}

void ReportSink::Write(const vyr::diagnostics::Record& record) {
  if (record.kind != vyr::diagnostics::Kind::Report || quietReports.load()) return;
  Warn(record.component + " report: " + record.text);
}

void ReportSink::Quiet(bool quiet) { quietReports.store(quiet); }

}  // namespace vyr::tools::forward
